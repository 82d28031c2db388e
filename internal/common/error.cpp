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
  return Error(std::move(s));
}

}  // namespace zavel
