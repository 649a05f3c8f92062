/*
 * Serves storage requests from a pool of freed buffers before turning to new[]. A returned buffer
 * goes into the pool of the thread that returns it, or is deleted when that pool has no room. The
 * buffer count and the byte total change together, and the bounds test relies on both.
 */
#include "BlockStorage.hpp"

#include <cstddef>

namespace Corvel::Host {
namespace {

class BlockPool {
 public:
  static constexpr std::size_t kMaxBuffers = 8;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{4} << 20;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { release(); }

  void release() {
    for (std::size_t i = 0; i < count_; ++i) delete[] buffers_[i].bytes;
    count_ = 0;
    pooled_ = 0;
  }

  // The most recently pooled buffer of exactly `capacity` bytes, or null.
  std::uint8_t* take(std::uint64_t capacity) {
    // The index is lowered inside the condition, so the unsigned counter does not wrap, and an
    // empty pool skips the body.
    for (std::size_t i = count_; i-- > 0;) {
      if (buffers_[i].capacity != capacity) continue;
      std::uint8_t* bytes = buffers_[i].bytes;
      // The last buffer fills the gap, which keeps the used entries contiguous from index 0.
      buffers_[i] = buffers_[--count_];
      pooled_ -= capacity;
      return bytes;
    }
    return nullptr;
  }

  // Keeps `bytes` if it fits within the bounds, else frees it.
  void give(std::uint8_t* bytes, std::uint64_t capacity) {
    // The subtraction cannot wrap, because pooled_ stays within kMaxBytes. With 3 MiB pooled, a 1
    // MiB buffer is kept and a 2 MiB one freed.
    if (count_ == kMaxBuffers || capacity > kMaxBytes - pooled_) {
      delete[] bytes;
      return;
    }
    buffers_[count_++] = {bytes, capacity};
    pooled_ += capacity;
  }

 private:
  struct Buffer {
    std::uint8_t* bytes;
    std::uint64_t capacity;  // in bytes
  };
  Buffer buffers_[kMaxBuffers] = {};
  std::size_t count_ = 0;     // in buffers, [0, kMaxBuffers]
  std::uint64_t pooled_ = 0;  // in bytes, [0, kMaxBytes]
};

thread_local BlockPool pool;

}  // namespace

std::uint8_t* takeBlockStorage(std::uint64_t capacity) {
  if (std::uint8_t* reused = pool.take(capacity)) return reused;
  return new std::uint8_t[capacity];
}

void giveBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept {
  if (bytes != nullptr) pool.give(bytes, capacity);
}

void releasePooledBlockStorage() noexcept {
  pool.release();
}

}  // namespace Corvel::Host
