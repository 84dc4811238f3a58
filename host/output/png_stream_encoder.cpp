#include <algorithm>
#include <chrono>
#include <thread>

#include "host/base/first_error.h"
#include "host/output/png_blocks.h"
#include "host/output/png_output.h"
#include "platform/critical_section.h"

namespace host {

// The blocks' states and their encoded bytes, shared by the threads in
// EncodePainted under `lock`; a block's bytes are written once, by the
// thread that claimed it. Finish runs alone, but takes the lock too.
struct CPngStreamEncoder::State {
  enum BlockState : std::uint8_t { kPending, kClaimed, kDone };
  CCriticalSection lock;
  bool planned SPR_GUARDED_BY(lock) = false;
  CBlockPlan plan SPR_GUARDED_BY(lock){0, 0, 1};
  std::vector<EncodedBlock> blocks SPR_GUARDED_BY(lock);
  std::vector<BlockState> states SPR_GUARDED_BY(lock);
  int lowestPending SPR_GUARDED_BY(lock) = 0;  // no pending block below this one
  CFirstError failure;

  // Plans the blocks once the image has its size; false before.
  bool Plan(const CHostImage& image, const PngSettings& settings) SPR_REQUIRES(lock);
};

CPngStreamEncoder::CPngStreamEncoder(const CHostImage& image, const PngSettings& settings)
    : m_image(image), m_settings(settings), m_state(std::make_unique<State>()) {}

CPngStreamEncoder::~CPngStreamEncoder() = default;

bool CPngStreamEncoder::State::Plan(const CHostImage& image, const PngSettings& settings) {
  if (planned) return true;
  if (!image.Begun() || !ValidSettings(settings)) return false;
  plan = CBlockPlan(image.Width(), image.Height(), settings.blockRows);
  blocks.assign(static_cast<std::size_t>(plan.count), EncodedBlock{});
  states.assign(static_cast<std::size_t>(plan.count), kPending);
  planned = true;
  return true;
}

void CPngStreamEncoder::EncodePainted(const std::function<bool()>& partsRunning) {
  State& st = *m_state;
  std::unique_ptr<CBlockEncoder> encoder;
  const bool looksUp = FilterLooksUp(m_settings.filter);
  for (;;) {
    if (st.failure.Failed()) return;
    int claimed = -1;
    bool pendingLeft = false;
    CBlockPlan plan{0, 0, 1};
    {
      CSingleLock lock(st.lock);
      if (!st.Plan(m_image, m_settings)) return;
      plan = st.plan;
      // The lowest pending block whose rows (and the row above, for the
      // filters that read it) are painted; a painted line stays painted.
      for (int b = st.lowestPending; b < plan.count; ++b) {
        if (st.states[static_cast<std::size_t>(b)] != State::kPending) {
          if (b == st.lowestPending) ++st.lowestPending;
          continue;
        }
        pendingLeft = true;
        const int first = plan.First(b);
        const int from = looksUp && first > 0 ? first - 1 : first;
        if (!m_image.LinesPainted(from, plan.Rows(b) + (first - from))) continue;
        st.states[static_cast<std::size_t>(b)] = State::kClaimed;
        claimed = b;
        break;
      }
    }
    if (claimed < 0) {
      // Nothing ready: wait for the parts still painting, or leave the rest
      // to Finish once no part can paint them any more.
      if (!pendingLeft || !partsRunning()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    std::string why;
    try {
      if (!encoder) encoder = std::make_unique<CBlockEncoder>(m_settings, plan.width);
      const int first = plan.First(claimed);
      const bool withAbove = looksUp && first > 0;
      const int from = withAbove ? first - 1 : first;
      // The rows are filtered where they lie, under their line locks, so
      // that a late repaint cannot tear them (and with any repaint Finish
      // encodes the image afresh); the deflate runs after the locks are
      // left.
      const bool read = m_image.ReadLinesIfPainted(from, plan.Rows(claimed) + (first - from), [&](const DWORD* rows) {
        encoder->Filter(rows + (withAbove ? plan.width : 0), withAbove ? rows : nullptr, plan.Rows(claimed));
      });
      if (!read) {
        // Not painted after all (only a Begin during the run unpaints):
        // left to Finish.
        CSingleLock lock(st.lock);
        st.states[static_cast<std::size_t>(claimed)] = State::kPending;
        st.lowestPending = std::min(st.lowestPending, claimed);
        return;
      }
      EncodedBlock block;
      if (encoder->Compress(claimed == 0, claimed == plan.count - 1, &block, &why)) {
        CSingleLock lock(st.lock);
        st.blocks[static_cast<std::size_t>(claimed)] = std::move(block);
        st.states[static_cast<std::size_t>(claimed)] = State::kDone;
        continue;
      }
    } catch (const std::bad_alloc&) {
      why = "cannot compress the PNG: out of memory";
    }
    st.failure.Set(why);
    return;
  }
}

CFilePieces CPngStreamEncoder::Finish(const std::vector<PngText>& texts, std::string* error) {
  State& st = *m_state;
  // Alone now: the lock is held throughout, for the analysis' sake.
  CSingleLock lock(st.lock);
  if (!ValidSettings(m_settings)) {
    *error = "cannot encode the PNG: invalid settings";
    return {};
  }
  if (!st.Plan(m_image, m_settings)) {
    *error = "cannot encode an image that was never begun";
    return {};
  }
  if (st.failure.Failed()) {
    *error = st.failure.Get();
    return {};
  }
  // The run is over: no line is painted any more. Blocks encoded before a
  // line of theirs was painted again are stale: with any repaint the whole
  // image is encoded afresh.
  const bool repainted = m_image.Repaints() > 0;
  std::vector<int> pending;
  for (int b = 0; b < st.plan.count; ++b)
    if (repainted || st.states[static_cast<std::size_t>(b)] != State::kDone) pending.push_back(b);
  m_encodedBeforeFinish = st.plan.count - static_cast<int>(pending.size());
  if (!pending.empty()) {
    const CBlockPlan plan = st.plan;
    std::vector<EncodedBlock>& blocks = st.blocks;
    m_image.ReadPixels([&](const DWORD* pixels) {
      EncodeBlocksInPlace(pixels, m_settings, plan, pending, &blocks, &st.failure);
    });
  }
  if (st.failure.Failed()) {
    *error = st.failure.Get();
    return {};
  }
  return AssemblePng(st.plan, m_settings.zlibLevel, texts, &st.blocks, error);
}

}  // namespace host
