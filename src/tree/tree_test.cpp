#include "tree/tree.h"

#include <gtest/gtest.h>

namespace fh::tree {
namespace {

TEST(RestoreCandidate, Names) { EXPECT_EQ(RestoreCandidate("a.txt", 1), "a (restored).txt"); }

}  // namespace
}  // namespace fh::tree
