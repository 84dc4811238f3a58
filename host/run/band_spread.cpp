/*
 * Works out how many bands each worker node runs and words the notes on idle bands and on nodes
 * bound to few CPUs. GiveOutBands takes a stripe total such as StripeCount returns, sets the named
 * counts aside and has SpreadBands share the rest among the offers. IdleBandsNote then compares
 * its result with the same node list, index by index, so both must keep one order. The functions
 * share no state.
 */
#include "host/run/band_spread.h"

#include <algorithm>
#include <numeric>

namespace host {

DWORD StripeCount(int height, int stripeLines) {
  if (height <= 0 || stripeLines <= 0) return 0;
  // Rounds up, in 64 bits so that the sum cannot overflow an int: 130 lines by 50 give 179 / 50 =
  // 3.
  return static_cast<DWORD>((static_cast<long long>(height) + stripeLines - 1) / stripeLines);
}

std::vector<DWORD> SpreadBands(const std::vector<DWORD>& offered, DWORD stripes) {
  std::vector<DWORD> given(offered.size(), 0);
  // With offers 1, 3, 2 and 5 stripes, the first round gives 1, 1, 1 and the second 1, 2, 2, which
  // leaves none.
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

std::vector<DWORD> GiveOutBands(const std::vector<BandOffer>& nodes, DWORD stripes) {
  unsigned long long named = 0;
  std::vector<DWORD> offered;
  for (const BandOffer& n : nodes) {
    if (n.offer)
      offered.push_back(n.bands);
    else
      named += n.bands;
  }
  // Compared before subtracting, since an unsigned difference would wrap: 20 named bands for 15
  // stripes leave 0. The cast loses nothing, as named is below stripes there.
  const DWORD left = named >= stripes ? 0 : stripes - static_cast<DWORD>(named);
  const std::vector<DWORD> shares = SpreadBands(offered, left);
  std::vector<DWORD> given;
  std::size_t next = 0;
  // shares has entries for the offering nodes only, in node order, so next moves on only at an
  // offer.
  for (const BandOffer& n : nodes) given.push_back(n.offer ? shares[next++] : n.bands);
  return given;
}

std::optional<std::string> IdleBandsNote(const std::vector<BandOffer>& nodes, const std::vector<DWORD>& given,
                                         DWORD stripes, int stripeLines) {
  std::size_t idle = 0;
  // A node that offered 0 bands is not counted as idle.
  for (std::size_t i = 0; i < nodes.size() && i < given.size(); ++i)
    if (nodes[i].offer && nodes[i].bands > 0 && given[i] == 0) ++idle;
  // This note comes first: when named counts also exceed the stripes, the surplus bands go
  // unmentioned.
  if (idle > 0)
    return std::to_string(idle) + " of " + std::to_string(nodes.size()) + " worker nodes get no band: a run uses at most " +
           std::to_string(stripes) + " bands, one per stripe of " + std::to_string(stripeLines) + " lines";
  const unsigned long long total = std::accumulate(given.begin(), given.end(), 0ULL);
  if (total <= stripes) return std::nullopt;
  const unsigned long long extra = total - stripes;
  return std::to_string(total) + " bands for " + std::to_string(stripes) + " stripe" + (stripes == 1 ? "" : "s") + " of " +
         std::to_string(stripeLines) + " lines: " + std::to_string(extra) + " band" + (extra == 1 ? " gets" : "s get") +
         " no lines";
}

std::string NodeListText(const std::vector<WORD>& ids) {
  std::string text = ids.size() == 1 ? "worker node " : "worker nodes ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

std::optional<std::string> BoundWorkersNote(const std::vector<BoundWorker>& workers) {
  if (workers.empty()) return std::nullopt;
  // workers[0] exists here because an empty list has already returned.
  const bool alike = std::all_of(workers.begin(), workers.end(), [&](const BoundWorker& w) {
    return w.cpus == workers[0].cpus && w.launcherCpus == workers[0].launcherCpus;
  });
  const bool one = workers.size() == 1;
  std::string text;
  if (alike) {
    std::vector<WORD> ids;
    for (const BoundWorker& w : workers) ids.push_back(w.id);
    text = NodeListText(ids) + (one ? " is" : " are") + " bound to " + std::to_string(workers[0].cpus) + " of the " +
           std::to_string(workers[0].launcherCpus) + " CPUs " + (one ? "its" : "their") + " launcher has";
  } else {
    text = "worker nodes ";
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (i > 0) text += i + 1 == workers.size() ? " and " : ", ";
      text += std::to_string(workers[i].id) + " (" + std::to_string(workers[i].cpus) + " of " +
              std::to_string(workers[i].launcherCpus) + " CPUs)";
    }
    text += " are bound to fewer CPUs than their launcher has";
  }
  return text + ": for more, start mpirun with --bind-to none, or with --map-by node:PE=N for N CPUs a rank";
}

}  // namespace host
