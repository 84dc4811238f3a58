// Records that the plugin and the host exchange. _NODE_DATA, _NODEINIT and
// _CALCREPORT are read and written in place by a separately built host and
// _NODEINIT also travels inside the work order, so their byte layouts are
// fixed (little-endian, IEEE 754 doubles) and checked below. Gap and
// reserved fields carry no meaning and are never read.
#pragma once

#include <cstddef>

#include "platform/array.h"
#include "platform/types.h"
#include "platform/wide_string.h"

// The information block the host reads after InitPluginInfo.
struct _PLUGIN_INFO {
  WORD wPluginId;
  WORD wValue1;
  WORD wValue2;
  DWORD dwValue1;
  DWORD dwValue2;
  WCHAR szDescription[512];  // zero-terminated
};
static_assert(sizeof(_PLUGIN_INFO) == 1040);
static_assert(offsetof(_PLUGIN_INFO, wPluginId) == 0);
static_assert(offsetof(_PLUGIN_INFO, wValue1) == 2);
static_assert(offsetof(_PLUGIN_INFO, wValue2) == 4);
static_assert(offsetof(_PLUGIN_INFO, dwValue1) == 8);
static_assert(offsetof(_PLUGIN_INFO, dwValue2) == 12);
static_assert(offsetof(_PLUGIN_INFO, szDescription) == 16);

// What the host passes to SetupNode.
struct _NODE_SETUP {
  DWORD dwNodeId;  // low 16 bits: this node's id
  DWORD dwValue;
  DWORD dwSpare;   // not kept
};
static_assert(sizeof(_NODE_SETUP) == 12);
static_assert(offsetof(_NODE_SETUP, dwNodeId) == 0);
static_assert(offsetof(_NODE_SETUP, dwValue) == 4);
static_assert(offsetof(_NODE_SETUP, dwSpare) == 8);

// One taking-part node, as the host describes it (88 bytes). The plugin reads
// dwNodeTag, wNodeId and dwParallel and carries the rest along unchanged.
struct _NODE_DATA {
  DWORD dwNodeTag;
  WORD wHostReserved;    // the host's
  WORD wNodeId;
  DWORD dwHostReserved;  // the host's
  DWORD dwParallel;      // bands the node takes
  BYTE abHostReserved[72];
};
static_assert(sizeof(_NODE_DATA) == 88);
static_assert(offsetof(_NODE_DATA, dwNodeTag) == 0);
static_assert(offsetof(_NODE_DATA, wHostReserved) == 4);
static_assert(offsetof(_NODE_DATA, wNodeId) == 6);
static_assert(offsetof(_NODE_DATA, dwHostReserved) == 8);
static_assert(offsetof(_NODE_DATA, dwParallel) == 12);
static_assert(offsetof(_NODE_DATA, abHostReserved) == 16);

// One band of a distributed run (40 bytes).
struct _NODEINIT {
  DWORD dwBand;
  DWORD dwFirstLine;
  DWORD dwLineStride;
  DWORD dwStripeLines;
  WORD wNodeId;
  WORD wIndex;
  DWORD dwReserved;  // always 0
  DWORD dwNodeTag;
  DWORD dwGap;       // zero; never read
  double dSeconds;
};
static_assert(sizeof(_NODEINIT) == 40);
static_assert(offsetof(_NODEINIT, dwBand) == 0);
static_assert(offsetof(_NODEINIT, dwFirstLine) == 4);
static_assert(offsetof(_NODEINIT, dwLineStride) == 8);
static_assert(offsetof(_NODEINIT, dwStripeLines) == 12);
static_assert(offsetof(_NODEINIT, wNodeId) == 16);
static_assert(offsetof(_NODEINIT, wIndex) == 18);
static_assert(offsetof(_NODEINIT, dwReserved) == 20);
static_assert(offsetof(_NODEINIT, dwNodeTag) == 24);
static_assert(offsetof(_NODEINIT, dwGap) == 28);
static_assert(offsetof(_NODEINIT, dSeconds) == 32);

// One entry of the timing table (16 bytes, no gaps).
struct _CALCREPORT {
  WORD wNodeId;
  WORD wIndex;
  DWORD dwNodeTag;
  double dSeconds;
};
static_assert(sizeof(_CALCREPORT) == 16);
static_assert(offsetof(_CALCREPORT, wNodeId) == 0);
static_assert(offsetof(_CALCREPORT, wIndex) == 2);
static_assert(offsetof(_CALCREPORT, dwNodeTag) == 4);
static_assert(offsetof(_CALCREPORT, dSeconds) == 8);

using CNodeDataArray = CArray<_NODE_DATA>;
using CNodeInitArray = CArray<_NODEINIT>;
using CCalcReportArray = CArray<_CALCREPORT>;

// The job that SetupJob builds and InitJob takes over. Owns its string and
// its node list; copying copies both.
struct _JOB_DATA {
  WORD wNodeId = 0;     // this machine's id for a local timing entry
  DWORD dwNodeTag = 0;  // this machine's tag for the same entry
  DWORD dwUnused1 = 0;
  BOOL bNoReport = 0;
  DWORD dwExtra = 0;    // passed to BeginImage
  DWORD dwUnused2 = 0;
  CStringW strName;
  CNodeDataArray nodes;
};
