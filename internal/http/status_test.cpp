/*
 * Checks StatusText on statuses that have a phrase and on numbers that must give an empty one:
 * gaps between known statuses (306, 509), neighbours of the outermost ones (99, 512), zero and a
 * negative value.
 */
#include "internal/http/status.h"

#include <gtest/gtest.h>

namespace zavel::http {
namespace {

TEST(StatusTextTest, KnownStatusesAndGaps) {
  struct Case {
    long status;
    std::string_view want;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {307, "Temporary Redirect"},
      {418, "I'm a teapot"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {0, ""},
      {99, ""},
      {306, ""},
      {509, ""},
      {512, ""},
      {599, ""},
      {-200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusText(c.status), c.want);
  }
}

}  // namespace
}  // namespace zavel::http
