/*
 * Runs tasks on threads that are started on demand and leave when idle too long. A task passes
 * through hand, which gives it to a waiting thread's slot or else queues it and may start a
 * thread; Run takes from its slot first, then from the queue. One mutex guards all shared state
 * but is not held while a task runs. A thread that ends lists itself in finished_, and the next
 * submission or the destructor joins it.
 */
#include "http/worker_pool.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/log.h"

namespace fh::http::internal {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::vector<pthread_t> done;
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    // The threads woken take themselves off idle_, but only once the wait below releases the
    // mutex, so this loop sees a stable list.
    for (Slot* slot : idle_) slot->cv.notify_one();
    exit_cv_.wait(lock, [&] { return threads_ == 0; });
    done.swap(finished_);
  }
  Join(done);
}

void WorkerPool::Submit(std::function<void()> task) { hand(std::move(task), false); }

void WorkerPool::SubmitNow(std::function<void()> task) { hand(std::move(task), true); }

void WorkerPool::hand(std::function<void()> task, bool first) {
  std::vector<pthread_t> done;
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mu_);
    // Takes over the threads that have ended, to be joined after the lock is released.
    done.swap(finished_);
    if (!idle_.empty()) {
      slot = idle_.back();
      idle_.pop_back();
      slot->task = std::move(task);
      slot->has_task = true;
    } else {
      if (first) {
        queue_.push_front(std::move(task));
      } else {
        queue_.push_back(std::move(task));
      }
      // The new thread blocks on mu_ in Run until this call lets go, so it finds the task queued
      // and itself counted.
      if (threads_ < options_.max_threads) Spawn();
    }
  }
  // Outside the lock, so that the thread woken does not wait for it.
  if (slot != nullptr) slot->cv.notify_one();
  Join(done);
}

void WorkerPool::Spawn() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t stack = std::max<size_t>(options_.stack_size, PTHREAD_STACK_MIN);
  // Rounds up to whole pages, as some systems refuse other sizes: with 4096-byte pages, 300000
  // becomes 74 pages, 303104 bytes.
  stack = (stack + pageSize - 1) / pageSize * pageSize;
  pthread_attr_setstacksize(&attr, stack);
  pthread_t t;
  int err = pthread_create(&t, &attr, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (err == 0) {
    ++threads_;
  } else {
    // The task stays queued for a thread that exists or for a later try.
    LogError("http: cannot start a worker thread",
             {{"error", std::strerror(err)}, {"threads", threads_}});
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void* WorkerPool::ThreadMain(void* self) {
  static_cast<WorkerPool*>(self)->Run();
  return nullptr;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  Slot* slot;
  if (free_slots_.empty()) {
    slot = &slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  std::function<void()> task;
  for (;;) {
    if (slot->has_task) {
      slot->has_task = false;
      task = std::move(slot->task);
      slot->task = nullptr;
    } else if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (task) {
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    // Checked only when no task was found, so a stopping pool empties its queue first.
    if (stop_) break;
    idle_.push_back(slot);
    bool woke =
        slot->cv.wait_for(lock, options_.idle_timeout, [&] { return slot->has_task || stop_; });
    // When a task was handed over, hand has already taken the slot off idle_.
    if (!slot->has_task) std::erase(idle_, slot);
    // False means the timeout passed with neither a task nor a stop, so the thread retires.
    if (!woke) break;
  }
  free_slots_.push_back(slot);
  --threads_;
  finished_.push_back(pthread_self());
  exit_cv_.notify_all();
}

void WorkerPool::Join(std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

}  // namespace fh::http::internal
