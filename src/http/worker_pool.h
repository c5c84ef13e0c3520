// An elastic pool of worker threads (internal to the module).
//
// Threads are made on demand, up to a cap, with an explicit stack size, and
// retire after being idle for a while. Tasks beyond what the threads can take
// wait in a queue: Submit never blocks and never drops a task.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace fh::http::internal {

class WorkerPool {
 public:
  struct Options {
    size_t max_threads = 256;
    size_t stack_size = 256 * 1024;
    std::chrono::milliseconds idle_timeout{30000};
  };

  explicit WorkerPool(Options options);
  // Runs every task already submitted, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive now, and tasks waiting for a thread.
  size_t Threads() const;
  size_t Queued() const;

 private:
  static void* ThreadMain(void* self);
  void Run();
  void JoinFinished();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<pthread_t> finished_;          // guarded by mu_: exited, not yet joined
};

}  // namespace fh::http::internal
