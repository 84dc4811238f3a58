/*
 * Encodes a complete image in one call: the arguments are checked, the rows cut into blocks, the
 * blocks filtered and deflated, and the pieces joined in row order. A block's number is its place
 * in both the plan and the result vector, so blocks may finish in any order.
 */
#include "host/output/png_output.h"

#include <zlib.h>

#include <algorithm>

#include "host/base/first_error.h"
#include "host/output/png_blocks.h"

namespace host {

CBlockPlan::CBlockPlan(int imageWidth, int imageHeight, int requestedRows) : width(imageWidth), height(imageHeight) {
  // A block's filtered rows and its deflated bytes must fit zlib's 32-bit
  // counts and a chunk's 31-bit length.
  const std::size_t rowBytes = static_cast<std::size_t>(std::max(width, 1)) * 3 + 1;
  // At width 1250 a row takes 3751 bytes, so 2^28 allows 71563 rows. Both floors of 1 keep the
  // divisor below from being zero.
  rows = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(requestedRows, 1)),
                                                std::max<std::size_t>(1, (std::size_t{1} << 28) / rowBytes)));
  // Rounds up: 751 rows in tens give 76 blocks, the last of one row.
  count = height > 0 ? (height + rows - 1) / rows : 0;
}

PngSettings DefaultPngSettings(int threads) {
  return PngSettings{1, kPngRunsDeflate, PngFilter::kSub, std::max(threads, 1), kDefaultPngBlockRows};
}

std::vector<BYTE> EncodePng(const DWORD* pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error) {
  if (width < 1 || height < 1 || pixels == nullptr) {
    *error = "cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return {};
  }
  if (!ValidSettings(settings)) {
    *error = "cannot encode the PNG: invalid settings";
    return {};
  }
  const CBlockPlan plan(width, height, settings.blockRows);
  std::vector<EncodedBlock> blocks(static_cast<std::size_t>(plan.count));
  std::vector<int> all(static_cast<std::size_t>(plan.count));
  for (int b = 0; b < plan.count; ++b) all[static_cast<std::size_t>(b)] = b;
  CFirstError failure;
  EncodeBlocksInPlace(pixels, settings, plan, all, &blocks, &failure);
  if (failure.Failed()) {
    *error = failure.Get();
    return {};
  }
  // Moves the deflated bytes out of `blocks`; a bad text key is reported only here, after the
  // encoding.
  return AssemblePng(plan, settings.zlibLevel, texts, &blocks, error).Join();
}

std::vector<BYTE> EncodePng(const std::vector<DWORD>& pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error) {
  // The signs are checked first, as a negative size would wrap in the cast.
  if (width < 1 || height < 1 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    *error = "cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return {};
  }
  return EncodePng(pixels.data(), width, height, texts, settings, error);
}

// The encoder keeps a reference, so `image` must outlive it.
std::unique_ptr<CImageEncoder> MakePngEncoder(const CHostImage& image, int threads) {
  return std::make_unique<CPngStreamEncoder>(image, DefaultPngSettings(threads));
}

}  // namespace host
