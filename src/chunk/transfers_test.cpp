/*
 * Table-driven checks of chunk and transfer name validation and of the order in which chunk names
 * are sorted for joining. Each row is one call, and the tests share no state.
 */
#include "chunk/transfers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fh::chunk {
namespace {

// Lengths sit on both sides of each limit: 64 characters pass both checks, 65 to 128 only the
// transfer check, 129 neither.
TEST(ChunkNamesTest, TransferAndChunkNames) {
  struct Case {
    std::string name;
    bool transfer;
    bool chunk;
  } cases[] = {
      {"web-file-upload-1a2b_3.x", true, true},
      {"1", true, true},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), true, false},
      {std::string(128, 'a'), true, false},
      {std::string(129, 'a'), false, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", false, false},
      {".hidden", true, true},
      {".file", true, false},
      {"3.part", true, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"+1", false, false},
      {"ä", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidTransfer(c.name), c.transfer) << "[" << c.name << "]";
    EXPECT_EQ(ValidChunk(c.name), c.chunk) << "[" << c.name << "]";
  }
}

// Numbers sort by value: "0002" lands between "1" and "10", where byte order would put it first.
TEST(ChunkNamesTest, OrderOfJoining) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {{"10", "2", "1"}, {"1", "2", "10"}},
      {{"b", "10", "a"}, {"10", "a", "b"}},
      {{"-1", "3", "-2"}, {"-2", "-1", "3"}},
      {{"9223372036854775807", "1"}, {"1", "9223372036854775807"}},
      // Past 64 bits: not a number, so byte-wise.
      {{"9223372036854775808", "1", "10"}, {"1", "10", "9223372036854775808"}},
      {{"0002", "10", "1"}, {"1", "0002", "10"}},
  };
  for (Case& c : cases) {
    std::vector<std::string> got = c.names;
    // Sorts in place, hence the copy.
    SortChunks(got);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace fh::chunk
