// The project's error value and result types.
//
// Operations return std::expected<T, Error> (Result<T>) or Status; nothing
// throws across a module boundary. An Error carries a kind, a message, an
// optional errno and an optional wrapped cause. The fixed errors of the system
// (ErrNoRow, ErrNonCanonical, ...) are values with a kind of their own and are
// recognised with Is(), which looks through every wrapping layer, so adding
// context with Wrap() keeps the cause testable.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fh {

enum class ErrorKind {
  kGeneric,             // a one-off error with a message only
  kNoRow,               // lookup found no row
  kNonCanonical,        // index refuses a path not in canonical form
  kStaleSnapshot,       // a folder changed between reading and indexing
  kAlreadyExists,       // a record of that name exists
  kBadPath,             // a request path with ".." or NUL
  kStorageUnavailable,  // the data disk looks unmounted
  kThrottled,           // too many failed attempts
  kCancelled,           // the operation was cancelled
  kNotExist,            // a file system entry does not exist (ENOENT, ENOTDIR)
  kExist,               // a file system entry exists (EEXIST)
  kPermission,          // permission denied (EACCES, EPERM)
  kNameTooLong,         // a name or a whole path longer than the system takes (ENAMETOOLONG)
  kDatabaseBusy,        // the database is locked by another writer: a passing state
  kDatabaseFull,        // the database could not grow: its disk is full
  kDeadline,            // a deadline passed
  kBusy,                // the work was not taken or not finished in time: ask again later
  kStatus,              // carries the HTTP status and text its reply should have
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A one-off error with a message.
  static Error Msg(std::string message) { return Error(ErrorKind::kGeneric, std::move(message)); }

  // An error from a system call: "<op> <path>: <strerror>", with a kind that
  // follows the errno (ENOENT gives kNotExist, EEXIST kExist, ...). An empty
  // path leaves out the path and its blank.
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  // "<context>: <cause message>", keeping the cause (and its kind) reachable by Is().
  static Error Wrap(std::string_view context, const Error& cause);

  // An error that carries its own reply: an HTTP status and the text to send.
  static Error WithStatus(int status, std::string message) {
    Error e(ErrorKind::kStatus, std::move(message));
    e.status_ = status;
    return e;
  }
  // The first error in the chain that carries a reply, or null.
  const Error* StatusCarrier() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == ErrorKind::kStatus) return e;
    }
    return nullptr;
  }
  int status() const { return status_; }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int errno_value() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind of `target`. Only
  // fixed errors (a kind other than kGeneric) can be recognised this way.
  bool Is(const Error& target) const { return Is(target.kind_); }
  bool Is(ErrorKind kind) const;

 private:
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string message_;
  int errno_ = 0;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::Msg(std::move(message)));
}

}  // namespace fh

#define FH_CONCAT_INNER(a, b) a##b
#define FH_CONCAT(a, b) FH_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define FH_RETURN_IF_ERROR(expr)                                              \
  do {                                                                        \
    auto&& fh_status_ = (expr);                                               \
    if (!fh_status_) return ::std::unexpected(std::move(fh_status_).error()); \
  } while (0)

// Evaluates a Result expression; on error returns it, otherwise moves the
// value into `lhs` (which may be a declaration such as `auto x`).
#define FH_ASSIGN_OR_RETURN(lhs, expr) \
  FH_ASSIGN_OR_RETURN_IMPL(FH_CONCAT(fh_result_, __LINE__), lhs, expr)
#define FH_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
