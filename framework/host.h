// The host's services, lent to the plugin through CPlugin::m_pHost. The host
// keeps the object alive for the plugin's life. Every call is synchronous and
// may come from any thread the plugin runs on. Buffers, tables and strings
// passed in are valid only during the call: the host copies what it keeps.
// The order of the operations is part of the shared declaration.
#pragma once

#include "framework/records.h"
#include "platform/array.h"
#include "platform/types.h"
#include "platform/wide_string.h"

class CPluginHost {
 public:
  virtual ~CPluginHost() = default;

  // Delivers the buffer to every worker node; each worker execution receives
  // it as the payload of its parameters.
  virtual void SendToNodes(WORD wPluginId, const CByteArray& data) = 0;
  virtual void ReportCalcTimes(const CCalcReportArray& reports) = 0;
  virtual void ReportElapsed(double seconds) = 0;
  // Delivers the buffer unchanged to the master's OnNodeData.
  virtual void SendToMaster(const CByteArray& data) = 0;
  // FALSE makes the job set-up fail.
  virtual BOOL BeginImage(const CStringW& name, int width, int height, DWORD extra) = 0;
  // FALSE stops a local part after this line.
  virtual BOOL PutLine(int line, int width, const DWORD* colours) = 0;
  virtual void ReportProgress(int index, int percent) = 0;
  virtual void NotifyNodeSetup(DWORD value) = 0;
  virtual void NotifyJobSetup() = 0;
  virtual void NotifyJobReady() = 0;
  virtual void EndImage() = 0;
};
