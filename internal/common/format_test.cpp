#include "internal/common/format.h"

#include <gtest/gtest.h>

namespace zavel {
namespace {

TEST(FormatListTest, PlainForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"eth0", "lo"}), "[eth0 lo]");
}

TEST(MaskURLPasswordTest, OnlyThePasswordIsHidden) {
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
      {"http://[::1]:9200/a@b", "http://[::1]:9200/a@b"},
      {"http://user:pw@[::1", "http://user:xxxxx@[::1"},
      {"http://u%3Aser:p%40w@es", "http://u%3Aser:xxxxx@es"},
      // The client cannot read these as user information: none of it shows.
      {"http://elastic:Pw0rd#B2@host", "http://xxxxx@host"},
      {"http://elastic:Pw0rd?C3@host", "http://xxxxx@host"},
      {"http://elastic:Pw0rd/D4@host:9200/es", "http://xxxxx@host:9200/es"},
      {"elastic:Pw0rdE5@host", "xxxxx@host"},
      {"http://u:a@b#c@host", "http://xxxxx@host"},
      {"http://u:pw@es:9200/a@b", "http://u:xxxxx@es:9200/a@b"},
      // Read as user information, but the client refuses the rest.
      {"//u:secret@h", "//u:xxxxx@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskURLPassword(c.in), c.out);
  }
}

}  // namespace
}  // namespace zavel
