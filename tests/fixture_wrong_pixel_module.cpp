// A module whose plugin is the real renderer, except that one worker node
// sends one wrong pixel: the --verify tests' node with a different build.
//
// SPRINDAVAL_FIXTURE_WRONG_NODE=N (default 2; 0: none) is read at each
// SetupNode. On node N, the first stripe of the band with index 0 reaches
// the master with pixel x = 7 of its first line's colour word inverted
// (every bit of the low 24 flipped). Nothing else changes: the band's
// lines, stripes, progress and timing report are the real ones.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/messages.h"
#include "renderer/default_plugin.h"
#include "tests/fixture_renderer_module.h"

namespace {

constexpr int kWrongX = 7;

// The host's services as the plugin sees them: all passed on, one pixel of
// one band result changed.
class CWrongPixelHost final : public fixture::CPassThroughHost {
 public:
  using CPassThroughHost::CPassThroughHost;

  void SendToMaster(const CByteArray& data) override {
    _BAND_RESULT header{};
    if (data.GetSize() < kBandResultHeaderSize + 4 * (kWrongX + 1)) return Inner()->SendToMaster(data);
    std::memcpy(&header, data.GetData(), sizeof header);
    if (header.wIndex != 0 || header.dwChunk != 0) return Inner()->SendToMaster(data);
    CByteArray changed;
    changed.Append(data.GetData(), data.GetSize());
    BYTE* pixel = changed.GetData() + kBandResultHeaderSize + 4 * kWrongX;
    DWORD colour = 0;
    std::memcpy(&colour, pixel, 4);
    colour ^= 0x00FFFFFFu;
    std::memcpy(pixel, &colour, 4);
    Inner()->SendToMaster(changed);
  }
};

class CWrongPixelPlugin final : public CDefaultPlugin {
 public:
  // The host sets its services before the set-up call; on the wrong node
  // the changing services go in front of them.
  BOOL SetupNode(const _NODE_SETUP* setup) override {
    const char* text = std::getenv("SPRINDAVAL_FIXTURE_WRONG_NODE");
    const long wrong = text == nullptr || *text == '\0' ? 2 : std::strtol(text, nullptr, 10);
    if (setup != nullptr && wrong > 0 && (setup->dwNodeId & 0xFFFFu) == static_cast<DWORD>(wrong))
      fixture::PutInFront(m_pHost, m_wrong);
    return CDefaultPlugin::SetupNode(setup);
  }

 private:
  std::unique_ptr<CWrongPixelHost> m_wrong;
};

}  // namespace

SPRINDAVAL_FIXTURE_MODULE(CWrongPixelPlugin)
