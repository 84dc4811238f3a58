#include "host/band_spread.h"

#include <algorithm>
#include <numeric>

namespace host {

DWORD StripeCount(int height, int stripeLines) {
  if (height <= 0 || stripeLines <= 0) return 0;
  return static_cast<DWORD>((static_cast<long long>(height) + stripeLines - 1) / stripeLines);
}

std::vector<DWORD> SpreadBands(const std::vector<DWORD>& offered, DWORD stripes) {
  std::vector<DWORD> given(offered.size(), 0);
  DWORD left = stripes;
  // Round by round: a node that still has room takes one more band. A round
  // gives at least one band or ends the loop, so it runs at most `stripes`
  // rounds.
  for (bool more = true; left > 0 && more;) {
    more = false;
    for (std::size_t i = 0; i < offered.size() && left > 0; ++i) {
      if (given[i] >= offered[i]) continue;
      ++given[i];
      --left;
      more = true;
    }
  }
  return given;
}

std::optional<std::string> IdleBandsNote(const std::vector<DWORD>& bands, DWORD stripes, int stripeLines, bool spread) {
  const unsigned long long total = std::accumulate(bands.begin(), bands.end(), 0ULL);
  const std::string image = std::to_string(stripes) + " stripe" + (stripes == 1 ? "" : "s") + " of " +
                            std::to_string(stripeLines) + " lines";
  if (spread) {
    const auto idle = std::count(bands.begin(), bands.end(), 0u);
    if (idle == 0) return std::nullopt;
    return std::to_string(idle) + " of " + std::to_string(bands.size()) + " worker nodes get no band: a run uses at most " +
           std::to_string(stripes) + " bands, one per stripe of " + std::to_string(stripeLines) + " lines";
  }
  if (total <= stripes) return std::nullopt;
  const unsigned long long idle = total - stripes;
  return std::to_string(total) + " bands for " + image + ": " + std::to_string(idle) + " band" + (idle == 1 ? " gets" : "s get") +
         " no lines";
}

}  // namespace host
