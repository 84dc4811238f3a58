// A host for tests: every call is recorded in order with its arguments, the
// painted lines are kept, and the answers of BeginImage and PutLine can be
// scripted. Thread-safe: executions call it from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/host.h"

namespace testing_support {

struct HostCall {
  explicit HostCall(std::string n, std::vector<std::int64_t> i = {}) : name(std::move(n)), ints(std::move(i)) {}
  std::string name;
  std::vector<std::int64_t> ints;  // integer arguments in order
  double seconds = 0.0;            // ReportElapsed
  std::vector<BYTE> bytes;         // SendToNodes / SendToMaster payload
  std::vector<_CALCREPORT> reports;
  std::u16string text;             // BeginImage name
};

class RecordingHost : public CPluginHost {
 public:
  void SendToNodes(WORD wPluginId, const CByteArray& data) override {
    HostCall c("SendToNodes", {wPluginId});
    c.bytes.assign(data.GetData(), data.GetData() + data.GetSize());
    Record(std::move(c));
    if (onSendToNodes) onSendToNodes(data);
  }
  void ReportCalcTimes(const CCalcReportArray& reports) override {
    HostCall c("ReportCalcTimes");
    for (int i = 0; i < reports.GetSize(); ++i) c.reports.push_back(reports[i]);
    Record(std::move(c));
  }
  void ReportElapsed(double seconds) override {
    HostCall c("ReportElapsed");
    c.seconds = seconds;
    Record(std::move(c));
  }
  void SendToMaster(const CByteArray& data) override {
    HostCall c("SendToMaster");
    c.bytes.assign(data.GetData(), data.GetData() + data.GetSize());
    Record(std::move(c));
    if (onSendToMaster) onSendToMaster(data);
  }
  BOOL BeginImage(const CStringW& name, int width, int height, DWORD extra) override {
    HostCall c("BeginImage", {width, height, extra});
    c.text = name.Str();
    Record(std::move(c));
    return beginImageResult;
  }
  BOOL PutLine(int line, int width, const DWORD* colours) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(HostCall("PutLine", {line, width}));
      lines[line].push_back(std::vector<DWORD>(colours, colours + width));
      ++putLineCount;
    }
    // Outside the lock: an answer may call back into the plugin.
    return putLineAnswer ? putLineAnswer(line) : TRUE;
  }
  void ReportProgress(int index, int percent) override {
    Record(HostCall("ReportProgress", {index, percent}));
    if (onProgress) onProgress(index, percent);
  }
  void NotifyNodeSetup(DWORD value) override { Record(HostCall("NotifyNodeSetup", {value})); }
  void NotifyJobSetup() override { Record(HostCall("NotifyJobSetup")); }
  void NotifyJobReady() override { Record(HostCall("NotifyJobReady")); }
  void EndImage() override { Record(HostCall("EndImage")); }

  std::vector<HostCall> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const HostCall& c : Calls()) names.push_back(c.name);
    return names;
  }
  std::vector<HostCall> CallsNamed(const std::string& name) {
    std::vector<HostCall> out;
    for (const HostCall& c : Calls())
      if (c.name == name) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    lines.clear();
    putLineCount = 0;
  }

  BOOL beginImageResult = TRUE;
  std::function<BOOL(int line)> putLineAnswer;  // null: always TRUE
  std::function<void(int index, int percent)> onProgress;
  std::function<void(const CByteArray&)> onSendToNodes;
  std::function<void(const CByteArray&)> onSendToMaster;
  // Painted lines by line number; a line painted twice has two entries.
  std::map<int, std::vector<std::vector<DWORD>>> lines;
  int putLineCount = 0;

 private:
  void Record(HostCall c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(c));
  }

  std::mutex m_mutex;
  std::vector<HostCall> m_calls;
};

}  // namespace testing_support
