/*
 * Exercises the Error values and the two early-return macros: how wrapping builds a message while
 * the cause stays findable, how errno values map to kinds, and how a status is reached through a
 * wrap. The helpers before the last test form a small call chain, so that both macros run inside a
 * function that itself returns a Result.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

const Error kFixed{ErrorKind::kNoRow, "sql: no rows in result set"};

TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  Error e = Error::Wrap("outer", Error::Wrap("inner", kFixed));
  EXPECT_EQ(e.message(), "outer: inner: sql: no rows in result set");
  EXPECT_TRUE(e.Is(kFixed));
  EXPECT_FALSE(e.Is(ErrorKind::kStaleSnapshot));
  // The assertion ends the test on null, since the next line dereferences the cause.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "inner: sql: no rows in result set");
}

// Equal text does not make two generic errors match, and a wrapped one does not match its own
// cause, so Is() cannot be used to look for a plain message.
TEST(ErrorTest, GenericErrorsAreNeverEqualByKind) {
  Error a = Error::Msg("boom");
  EXPECT_FALSE(a.Is(Error::Msg("boom")));
  EXPECT_FALSE(Error::Wrap("x", a).Is(a));
}

TEST(ErrorTest, FromErrnoNamesOperationAndMapsKind) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotExist},
      {ENOTDIR, ErrorKind::kNotExist},
      {EEXIST, ErrorKind::kExist},
      {EACCES, ErrorKind::kPermission},
      {ENAMETOOLONG, ErrorKind::kNameTooLong},
      {EIO, ErrorKind::kGeneric},
  };
  for (const Case& c : cases) {
    Error e = Error::FromErrno("mkdir", "/x/y", c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.errno_value(), c.err);
    // rfind() from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(e.message().rfind("mkdir /x/y: ", 0), 0u) << e.message();
  }
  // An empty path is left out together with its blank.
  EXPECT_EQ(Error::FromErrno("read", "", ENOENT).message(), "read: No such file or directory");
  // Wrapping keeps the errno of the cause.
  EXPECT_EQ(Error::Wrap("ctx", Error::FromErrno("open", "f", EACCES)).errno_value(), EACCES);
}

TEST(ErrorTest, StatusCarrierIsFoundThroughWrapping) {
  Error op = Error::WithStatus(409, "Conflict");
  Error wrapped = Error::Wrap("move", op);
  ASSERT_NE(wrapped.StatusCarrier(), nullptr);
  EXPECT_EQ(wrapped.StatusCarrier()->status(), 409);
  EXPECT_EQ(wrapped.StatusCarrier()->message(), "Conflict");
  EXPECT_EQ(Error::Msg("x").StatusCarrier(), nullptr);
}

Status failsWith(const Error& e) { return Fail(e); }
Result<int> giveInt(bool ok) {
  if (!ok) return Fail("no int");
  return 7;
}

// With `ok` true, 7 passes both macros and gives 8; with `ok` false the first macro returns "no
// int" at once.
Result<int> chain(bool ok) {
  FH_ASSIGN_OR_RETURN(int v, giveInt(ok));
  FH_RETURN_IF_ERROR(v == 7 ? Status() : failsWith(kFixed));
  return v + 1;
}

TEST(ErrorTest, MacrosReturnEarlyWithTheError) {
  ASSERT_TRUE(chain(true).has_value());
  EXPECT_EQ(*chain(true), 8);
  auto r = chain(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no int");
}

}  // namespace
}  // namespace fh
