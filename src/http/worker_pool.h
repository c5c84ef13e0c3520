// An elastic pool of worker threads (internal to the module).
//
// Threads are made on demand, up to a cap, with an explicit stack size, and
// retire after being idle for a while. Tasks beyond what the threads can take
// wait in a queue: Submit never blocks and never drops a task.
//
// A task goes straight to the thread that went idle last, woken on a
// condition of its own: the threads in use stay few and warm, and the rest
// are the ones that retire.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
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
  // Runs `task` before every task waiting: on an idle thread, else on a new
  // one, else (at the cap) on the first thread that comes free. For the few
  // tasks that must not wait behind the queue (an event loop that needs a
  // thread to lead it).
  void SubmitNow(std::function<void()> task);

  // Threads alive now, those of them waiting for a task, and tasks waiting
  // for a thread.
  size_t Threads() const;
  size_t Idle() const;
  size_t Queued() const;

 private:
  // Where one thread waits for a task handed to it. Slots outlive their
  // threads (a new thread takes a free one), so that a wake-up sent just as
  // a thread retires finds valid memory.
  struct Slot {
    std::condition_variable cv;
    std::function<void()> task;  // guarded by mu_
    bool has_task = false;       // guarded by mu_
  };

  // Submit and SubmitNow: `first` queues the task ahead of the others.
  void hand(std::function<void()> task, bool first);
  static void* ThreadMain(void* self);
  void Run();
  // Starts one more thread; called with mu_ held.
  void Spawn();
  static void Join(std::vector<pthread_t>& threads);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::list<Slot> slots_;                    // guarded by mu_
  std::vector<Slot*> free_slots_;            // guarded by mu_: of no thread
  std::vector<Slot*> idle_;                  // guarded by mu_: waiting, last idle at the back
  size_t threads_ = 0;                       // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<pthread_t> finished_;          // guarded by mu_: exited, not yet joined
};

}  // namespace fh::http::internal
