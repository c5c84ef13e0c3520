// A pool of large reusable buffers for streaming copies, so that concurrent
// transfers share a few buffers instead of each allocating its own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace fh {

class BufferPool {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // A buffer of kBufferSize bytes, given back to its pool on destruction.
  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buf_) pool_->put(std::move(buf_));
    }
    char* data() const { return buf_.get(); }
    static constexpr size_t size() { return kBufferSize; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buf_;
  };

  // Keeps at most `max_idle` buffers around between uses.
  explicit BufferPool(size_t max_idle = 8) : max_idle_(max_idle) {}

  Lease Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto b = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(b));
      }
    }
    return Lease(this, std::make_unique_for_overwrite<char[]>(kBufferSize));
  }

  // The process-wide pool.
  static BufferPool& Shared() {
    static BufferPool pool;
    return pool;
  }

 private:
  void put(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(b));
  }

  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;  // guarded by mu_
};

}  // namespace fh
