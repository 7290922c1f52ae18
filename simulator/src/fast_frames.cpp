// Fast frames: an acquisition's frames formed once into a pool larger than the
// last-level cache; each readout copies the next pooled frame (from memory, as
// a camera's DMA buffer would be) and stamps the frame number into it.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sim.h"

namespace qcamsim::detail {
namespace {

// Frames formed per pool; the rest of the pool repeats them, so a pool of tiny
// frames (a spectrum, a small crop) does not cost thousands of formations.
constexpr std::size_t kFormedFrames = 64;

struct FramePool {
  std::weak_ptr<const FrameParams> params;  // the acquisition it belongs to
  std::size_t frame_px = 0;
  std::size_t frames = 0;
  std::vector<std::uint16_t> px;  // frames * frame_px
};

std::mutex pools_mx;
std::vector<std::shared_ptr<const FramePool>> pools;  // guarded by pools_mx

std::size_t pool_bytes() {
  long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (llc <= 0) llc = 32L << 20;
  return std::max<std::size_t>(2 * static_cast<std::size_t>(llc), std::size_t{64} << 20);
}

std::shared_ptr<const FramePool> build(const std::shared_ptr<const FrameParams>& p) {
  auto pool = std::make_shared<FramePool>();
  pool->params = p;
  pool->frame_px = std::max<std::size_t>(1, p->rows.size() * p->cols.size());
  const std::size_t frame_bytes = pool->frame_px * sizeof(std::uint16_t);
  pool->frames = std::max<std::size_t>(2, pool_bytes() / frame_bytes + 1);
  pool->px.resize(pool->frames * pool->frame_px);
  const std::size_t formed = std::min(kFormedFrames, pool->frames);
  for (std::size_t k = 0; k < pool->frames; ++k) {
    std::uint16_t* dst = pool->px.data() + k * pool->frame_px;
    if (k < formed) {
      // The spot goes once round the sensor over the formed frames.
      const auto t = static_cast<std::int64_t>(8e6 * static_cast<double>(k) / static_cast<double>(formed));
      render(*p, static_cast<std::uint32_t>(k + 1), t, dst, pool->frame_px);
    } else {
      std::memcpy(dst, pool->px.data() + (k % formed) * pool->frame_px, frame_bytes);
    }
  }
  return pool;
}

std::shared_ptr<const FramePool> pool_for(const std::shared_ptr<const FrameParams>& p) {
  std::lock_guard lk(pools_mx);
  std::erase_if(pools, [](const auto& q) { return q->params.expired(); });
  for (const auto& q : pools)
    if (q->params.lock() == p) return q;
  pools.push_back(build(p));
  return pools.back();
}

}  // namespace

void form_frame(const std::shared_ptr<const FrameParams>& p, std::uint32_t number, std::int64_t time_us,
                std::uint16_t* out, std::size_t count) {
  if (!p->fast) {
    render(*p, number, time_us, out, count);
    return;
  }
  const std::shared_ptr<const FramePool> pool = pool_for(p);
  const std::size_t n = std::min(count, pool->frame_px);
  const std::size_t k = (number == 0 ? 0 : number - 1) % pool->frames;
  std::memcpy(out, pool->px.data() + k * pool->frame_px, n * sizeof(std::uint16_t));
  if (count > n) std::memset(out + n, 0, (count - n) * sizeof(std::uint16_t));
  if (p->numbering && n >= 3) stamp_frame_number(out, number);
}

}  // namespace qcamsim::detail
