#include "internal/common/error.h"

#include <cctype>

namespace zavel {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  // The system's texts start with a capital ("No such file or directory");
  // errors in this agent are printed in lower case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string s;
  s.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(s), CodeForErrno(err), err);
}

ErrorCode CodeForErrno(int err) {
  switch (err) {
    case 0:
      return ErrorCode::Unknown;
    case ENOENT:
    case ESRCH:
    case ENOTDIR:
      return ErrorCode::NotFound;
    case EACCES:
    case EPERM:
      return ErrorCode::Permission;
    case ETIMEDOUT:
    case EAGAIN:
      return ErrorCode::TimedOut;
    case EINVAL:
      return ErrorCode::InvalidInput;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return ErrorCode::Refused;
    case EMSGSIZE:
    case EFBIG:
    case E2BIG:
      return ErrorCode::TooLarge;
    default:
      return ErrorCode::Io;
  }
}

}  // namespace zavel
