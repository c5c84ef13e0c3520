#include "util/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace fh {
namespace {

TEST(CancelTokenTest, WaitEndsEarlyWhenCancelled) {
  CancelToken token;
  EXPECT_TRUE(token.Wait(std::chrono::milliseconds(1)).has_value());
  EXPECT_TRUE(token.Err().has_value());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status s = token.Wait(std::chrono::hours(1));
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_TRUE(token.Cancelled());
  EXPECT_FALSE(token.Err().has_value());
}

}  // namespace
}  // namespace fh
