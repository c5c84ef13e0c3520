#include "http/worker_pool.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/log.h"

namespace fh::http::internal {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    work_cv_.notify_all();
    exit_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  JoinFinished();
}

void WorkerPool::Submit(std::function<void()> task) {
  JoinFinished();
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && threads_ < options_.max_threads) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t stack = std::max<size_t>(options_.stack_size, PTHREAD_STACK_MIN);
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
  work_cv_.notify_one();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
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
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stop_) break;
    ++idle_;
    bool woke =
        work_cv_.wait_for(lock, options_.idle_timeout, [&] { return !queue_.empty() || stop_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  finished_.push_back(pthread_self());
  exit_cv_.notify_all();
}

void WorkerPool::JoinFinished() {
  std::vector<pthread_t> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

}  // namespace fh::http::internal
