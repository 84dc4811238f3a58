// Drives CDefaultPlugin objects the way a host does, for the renderer tests:
// local runs in any number of parts, and distributed runs with one master
// object and one object per worker node, the buffers passed between them as
// copied bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fractal/fractal.h"
#include "renderer/default_plugin.h"
#include "renderer/presets.h"
#include "tests/fake_host.h"

namespace testing_support {

inline CByteArray PresetBytes(std::u16string_view text) { return platform::ToUtf16LeBytes(text); }

// The image computed straight through the engine, line after line.
inline std::vector<DWORD> EngineImage(const _VIEW_PARAMS& view) {
  CSprindaval fractal;
  fractal.m_Params = view;
  fractal.InitPalette();
  fractal.InitIterColors();
  std::vector<DWORD> image(static_cast<std::size_t>(view.nWidth) * view.nHeight);
  for (int y = 0; y < view.nHeight; ++y) fractal.CalcLine(y, image.data() + static_cast<std::size_t>(y) * view.nWidth);
  return image;
}

// Assembles the painted image; fails the test for any line painted twice,
// never, or with the wrong width.
inline std::vector<DWORD> PaintedImage(RecordingHost& host, int width, int height) {
  std::vector<DWORD> image(static_cast<std::size_t>(width) * height, 0xDEADBEEF);
  for (int y = 0; y < height; ++y) {
    auto it = host.lines.find(y);
    if (it == host.lines.end()) {
      ADD_FAILURE() << "line " << y << " never painted";
      continue;
    }
    EXPECT_EQ(it->second.size(), 1u) << "line " << y << " painted " << it->second.size() << " times";
    EXPECT_EQ(it->second[0].size(), static_cast<std::size_t>(width)) << "line " << y;
    std::copy(it->second[0].begin(), it->second[0].end(), image.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }
  for (const auto& [y, copies] : host.lines) EXPECT_TRUE(y >= 0 && y < height) << "line " << y << " outside the image";
  return image;
}

inline _NODE_DATA Node(WORD id, DWORD tag, DWORD parallel) {
  _NODE_DATA n{};
  n.wNodeId = id;
  n.dwNodeTag = tag;
  n.dwParallel = parallel;
  return n;
}

// Sets up a local job with a one-entry node list and a run of `parts`
// executions, as a host does before starting them; reports < 0 sizes the
// timing table to the parts.
inline void StartLocalRun(CDefaultPlugin& plugin, DWORD parts, BOOL noReport = FALSE, int reports = -1) {
  CNodeDataArray nodes;
  nodes.Add(Node(1, 1, 1));
  ASSERT_TRUE(plugin.SetupJob(&nodes, noReport));
  plugin.m_arrReports.SetSize(reports < 0 ? static_cast<int>(parts) : reports);
  plugin.m_nRunsDone.Set(0);
  plugin.m_nRunsExpected.Set(parts);
  plugin.m_bRunning.store(1);
}

inline void RunLocalPart(CDefaultPlugin& plugin, DWORD index, DWORD parts, std::u16string_view preset) {
  CPlugin::_PLUGIN_PARAMS params;
  params.dwIndex = index;
  params.dwCount = parts;
  params.baData = PresetBytes(preset);
  EXPECT_EQ(plugin.RunJob(&params), 0);
}

// One master and len(bandsPerNode) workers. Worker w (0-based) has node id
// 100 + w and tag 0xA000 + w; the master is entry 0 of the node list.
class DistributedRun {
 public:
  explicit DistributedRun(std::vector<DWORD> bandsPerNode) : m_bandsPerNode(std::move(bandsPerNode)) {
    master.m_pHost = &masterHost;
    master.InitPluginInfo();
    for (std::size_t w = 0; w < m_bandsPerNode.size(); ++w) {
      workers.push_back(std::make_unique<CDefaultPlugin>());
      workerHosts.push_back(std::make_unique<RecordingHost>());
      workers.back()->m_pHost = workerHosts.back().get();
    }
    masterHost.onSendToNodes = [this](const CByteArray& order) { workOrders.push_back(order); };
  }

  CNodeDataArray NodeList() const {
    CNodeDataArray nodes;
    nodes.Add(Node(1, 0x1111, 8));  // the master: never given a band
    for (std::size_t w = 0; w < m_bandsPerNode.size(); ++w)
      nodes.Add(Node(static_cast<WORD>(100 + w), static_cast<DWORD>(0xA000 + w), m_bandsPerNode[w]));
    return nodes;
  }

  // Sets up the job and the nodes and runs the master's dispatching execution.
  void Dispatch(std::u16string_view preset) {
    const CNodeDataArray nodes = NodeList();
    ASSERT_TRUE(master.SetupJob(&nodes, TRUE));
    CPlugin::_PLUGIN_PARAMS params;
    params.bDistribute = 1;
    params.baData = PresetBytes(preset);
    master.RunJob(&params);
    ASSERT_EQ(workOrders.size(), 1u);
  }

  // Runs every worker's bands; each message is handed to the master as a copy.
  // threaded: every band on its own thread, as a host does.
  void RunWorkers(bool threaded) {
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers.size(); ++w) {
      CDefaultPlugin& worker = *workers[w];
      workerHosts[w]->onSendToMaster = [this](const CByteArray& bytes) {
        CByteArray copy(bytes);
        master.OnNodeData(copy);
      };
      const _NODE_SETUP setup{static_cast<DWORD>(100 + w), static_cast<DWORD>(w), 0};
      worker.SetupNode(&setup);
      worker.m_nRunsDone.Set(0);
      worker.m_nRunsExpected.Set(m_bandsPerNode[w]);
      worker.m_bRunning.store(1);
      for (DWORD b = 0; b < m_bandsPerNode[w]; ++b) {
        auto body = [this, &worker, b] {
          CPlugin::_PLUGIN_PARAMS params;
          params.dwIndex = b;
          params.baData = workOrders[0];
          worker.RunNode(&params);
        };
        if (threaded) threads.emplace_back(body);
        else body();
      }
    }
    for (auto& t : threads) t.join();
  }

  CDefaultPlugin master;
  RecordingHost masterHost;
  std::vector<std::unique_ptr<CDefaultPlugin>> workers;
  std::vector<std::unique_ptr<RecordingHost>> workerHosts;
  std::vector<CByteArray> workOrders;

 private:
  std::vector<DWORD> m_bandsPerNode;
};

}  // namespace testing_support
