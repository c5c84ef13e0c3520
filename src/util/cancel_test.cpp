#include "util/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace fh {
namespace {

TEST(CancelTokenTest, WaitEndsEarlyWhenCancelled) {
  CancelToken token;
  EXPECT_TRUE(token.Wait(std::chrono::milliseconds(1)).has_value());
  EXPECT_TRUE(token.Err().has_value());
  // Cancelled only once this thread waits, so the cancel has to wake it.
  std::thread canceller([&] {
    while (token.Waiting() == 0) std::this_thread::yield();
    token.Cancel();
  });
  // A wait that the cancel did not wake ends at its full length, and fails.
  const auto length = std::chrono::seconds(30);
  auto start = std::chrono::steady_clock::now();
  Status s = token.Wait(length);
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, length);
  EXPECT_TRUE(token.Cancelled());
  EXPECT_FALSE(token.Err().has_value());
}

}  // namespace
}  // namespace fh
