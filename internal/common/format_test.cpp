#include "internal/common/format.h"

#include <gtest/gtest.h>

namespace zavel {
namespace {

TEST(FormatList, PlainForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"eth0", "lo"}), "[eth0 lo]");
}

TEST(MaskURLPassword, OnlyThePasswordIsHidden) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://localhost:9200", "http://localhost:9200"},
      {"https://user:pw@es:9200/path", "https://user:xxxxx@es:9200/path"},
      {"https://user@es:9200", "https://user@es:9200"},
      {"https://user:p@ss@es:9200", "https://user:xxxxx@es:9200"},
      {"http://es:9200/a@b", "http://es:9200/a@b"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskURLPassword(c.in), c.out);
  }
}

}  // namespace
}  // namespace zavel
