#include "http/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace fh::http::internal {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(WorkerPoolTest, RunsUpToTheCapAtOnceAndQueuesTheRest) {
  WorkerPool pool({.max_threads = 4, .stack_size = 256 * 1024, .idle_timeout = 10s});
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return running == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Queued(), 6u);
  release = true;
  ASSERT_TRUE(Eventually([&] { return done == 10; }));
  EXPECT_EQ(peak, 4);
  EXPECT_EQ(pool.Threads(), 4u);
}

TEST(WorkerPoolTest, IdleThreadsRetireAndNewOnesAreMadeLater) {
  WorkerPool pool({.max_threads = 8, .stack_size = 256 * 1024, .idle_timeout = 50ms});
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.Submit([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 3; }));
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  pool.Submit([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 4; }));
}

TEST(WorkerPoolTest, ATaskGoesToTheThreadThatWentIdleLast) {
  constexpr int kThreads = 3;
  std::atomic<int> started{0}, released{0}, taken{0};
  std::atomic<bool> hold{true};
  pthread_t ran[kThreads];
  pthread_t got[kThreads];
  WorkerPool pool({.max_threads = 4, .stack_size = 256 * 1024, .idle_timeout = 10s});
  // Lets every task end even when a check below gives up early.
  struct ReleaseAll {
    std::atomic<int>& released;
    std::atomic<bool>& hold;
    ~ReleaseAll() {
      released = kThreads;
      hold = false;
    }
  } releaseAll{released, hold};
  for (int i = 0; i < kThreads; ++i) {
    pool.Submit([&, i] {
      ran[i] = pthread_self();
      ++started;
      while (released <= i) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == kThreads; }));
  // The threads go idle one after another, in the order of their tasks.
  for (int i = 0; i < kThreads; ++i) {
    ++released;
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == static_cast<size_t>(i + 1); }));
  }
  // New tasks that stay busy take the idle threads from the last one idle
  // to the first.
  for (int i = 0; i < kThreads; ++i) {
    pool.Submit([&, i] {
      got[i] = pthread_self();
      ++taken;
      while (hold) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(Eventually([&] { return taken == i + 1; }));
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(pthread_equal(got[i], ran[kThreads - 1 - i])) << "task " << i;
  }
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kThreads));
}

TEST(WorkerPoolTest, ThreadsHaveTheConfiguredStackSize) {
  // ThreadSanitizer's runtime raises a stack below its own floor (its
  // thread-local state plus 128 KiB, some 900 KiB), so that build asks for
  // sizes above it. Each size stays below a quarter of the default 8 MiB:
  // glibc hands a new thread a cached stack of up to four times the size
  // asked for, and other tests leave default stacks in its cache.
#if defined(__SANITIZE_THREAD__)
  const size_t sizes[] = {size_t{1} << 20, size_t{3} << 19};
#else
  const size_t sizes[] = {size_t{256} * 1024, size_t{1} << 20};
#endif
  for (size_t size : sizes) {
    WorkerPool pool({.max_threads = 1, .stack_size = size, .idle_timeout = 10s});
    std::atomic<size_t> seen{0};
    pool.Submit([&] {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      size_t s = 0;
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
      seen = s;
    });
    ASSERT_TRUE(Eventually([&] { return seen != 0; }));
    EXPECT_EQ(seen, size);
  }
}

TEST(WorkerPoolTest, DestructionRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  {
    WorkerPool pool({.max_threads = 1, .stack_size = 256 * 1024, .idle_timeout = 10s});
    for (int i = 0; i < 20; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace fh::http::internal
