// The libFuzzer entry of one target; SPRINDAVAL_FUZZ_ENTRY names its harness.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return SPRINDAVAL_FUZZ_ENTRY(data, size); }
