/*
 * Builds errors from errno values and wraps them in context. Each Wrap() adds a link to a chain of
 * causes, which Is() walks from the outermost error inwards.
 */
#include "util/error.h"

#include <cstring>

namespace fh {

namespace {

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case ENAMETOOLONG:
      return ErrorKind::kNameTooLong;
    default:
      return ErrorKind::kGeneric;
  }
}

}  // namespace

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  Error e(KindOfErrno(err), std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message_;
  Error e(ErrorKind::kGeneric, std::move(msg));
  e.errno_ = cause.errno_;
  // A heap copy, so the wrapper outlives the caller's error; deeper causes are shared, not copied.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  // Wrappers and one-off errors all have this kind, so matching it would equate unrelated errors.
  if (kind == ErrorKind::kGeneric) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace fh
