#!/usr/bin/env bash
# check_kernel_objects.sh OBJDUMP NM OBJECT...
# Checks the object code of the fractal engine:
# - no fused multiply-add anywhere (each product must be rounded on its own);
# - the AVX2 and AVX-512 kernel objects define no weak or unique symbols: an
#   inline function compiled for a wider instruction set and merged by the
#   linker could otherwise be run on a CPU without it;
# - 512-bit registers and mask registers only in the AVX-512 kernel, 256-bit
#   registers only in the AVX2 and AVX-512 kernels.
set -euo pipefail
objdump=$1
nm=$2
shift 2
status=0
fail() {
  echo "FAIL: $1" >&2
  echo "$2" >&2
  status=1
}
seen512=0
for object in "$@"; do
  listing=$("$objdump" -d --no-show-raw-insn "$object")
  if fma=$(grep -E '\sv?f(n)?m(add|sub)[a-z0-9]*\s' <<<"$listing" | head -5) && [ -n "$fma" ]; then
    fail "fused multiply-add in $object:" "$fma"
  fi
  case "$object" in
    *escape_avx2* | *escape_avx512*)
      if weak=$("$nm" -C --defined-only "$object" | grep -E ' [WVu] ') && [ -n "$weak" ]; then
        fail "weak or unique symbols in $object:" "$weak"
      fi
      ;;
  esac
  case "$object" in
    *escape_avx512*)
      seen512=1
      if ! grep -qE '%zmm' <<<"$listing"; then
        fail "no 512-bit instructions in $object" "(is it compiled for AVX-512?)"
      fi
      ;;
    *)
      if wide=$(grep -E '%zmm|%k[0-7]\b' <<<"$listing" | head -5) && [ -n "$wide" ]; then
        fail "512-bit or mask-register instructions outside the AVX-512 kernel, in $object:" "$wide"
      fi
      case "$object" in
        *escape_avx2*) ;;
        *)
          if wide=$(grep -E '%ymm' <<<"$listing" | head -5) && [ -n "$wide" ]; then
            fail "256-bit instructions outside the AVX2 and AVX-512 kernels, in $object:" "$wide"
          fi
          ;;
      esac
      ;;
  esac
done
if [ "$seen512" -eq 0 ]; then
  fail "no AVX-512 kernel object among the $# objects" "(expected escape_avx512)"
fi
[ "$status" -eq 0 ] && echo "checked $# objects: no FMA, AVX2 and AVX-512 confined to their kernels"
exit "$status"
