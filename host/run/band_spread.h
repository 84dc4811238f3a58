// How many bands each worker node of a node run takes.
//
// The plugin deals the image out in stripes of 50 lines, stripe b to band
// b mod N: a run of N bands over S stripes (15 at 750 lines) leaves the
// bands from S on without a line, while every band still costs its node a
// thread and the master its bookkeeping. When the bands are not named per
// node, each node offers what it could run (its hardware threads) and the
// master gives out at most S bands: one to each node in turn, then a second
// to each, and so on, never more than a node offered. Every node gets a band
// while stripes remain; with more nodes than stripes the last nodes get none.
// Bands the user named are used as named; the note says what stays idle.
// Whether a count is an offer travels with the worker's hello.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

// The stripes of an image of `height` lines dealt out `stripeLines` at a
// time (a last, shorter stripe counts); 0 when either is 0.
DWORD StripeCount(int height, int stripeLines);

// offered[i]: the bands node i can take; the result: the bands it takes.
std::vector<DWORD> SpreadBands(const std::vector<DWORD>& offered, DWORD stripes);

// A worker node's band count and whether it is an offer (what the node
// could run: the master may give it fewer) or named by the user (taken as
// it is, even past the stripes).
struct BandOffer {
  DWORD bands;
  bool offer;
};

// The bands each node takes: named counts as they are; the offers share
// what stripes the named counts leave (SpreadBands).
std::vector<DWORD> GiveOutBands(const std::vector<BandOffer>& nodes, DWORD stripes);

// One line for standard error when the bands given leave bands or nodes
// idle, or nothing: "45 bands for 15 stripes of 50 lines: 30 bands get no
// lines" (named counts past the stripes), "5 of 20 worker nodes get no
// band: ..." (offers that got nothing).
std::optional<std::string> IdleBandsNote(const std::vector<BandOffer>& nodes, const std::vector<DWORD>& given,
                                         DWORD stripes, int stripeLines);

// "worker node 2", "worker nodes 2 and 3", "worker nodes 1, 2 and 4".
std::string NodeListText(const std::vector<WORD>& ids);

// One line naming the worker nodes whose processes are bound to fewer CPUs
// than their launcher has (so they offer and run fewer bands than they
// could), and the fix; nothing when none are.
struct BoundWorker {
  WORD id;
  DWORD cpus;
  DWORD launcherCpus;
};
std::optional<std::string> BoundWorkersNote(const std::vector<BoundWorker>& workers);

}  // namespace host
