#include "internal/common/file.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/common/path.h"
#include "internal/testing/tempdir.h"

namespace zavel {
namespace {

TEST(FileReaderTest, BoundAndFailingStep) {
  testing::TempDir dir;
  dir.WriteFile("eight", "12345678");
  dir.WriteFile("folder/x", "");
  const std::string eight = dir.Path("eight");

  struct Case {
    const char* name;
    std::string path;
    size_t maxBytes;
    std::string want;  // the content, or the error
    bool ok, opened;
    ErrorCode code;
  };
  const Case cases[] = {
      {"within the bound", eight, 8, "12345678", true, true, ErrorCode::Unknown},
      {"one byte past it", eight, 7, "read " + eight + ": file too large", false, true, ErrorCode::TooLarge},
      {"endless device", "/dev/zero", 8, "read /dev/zero: file too large", false, true, ErrorCode::TooLarge},
      {"missing", dir.Path("none"), 8, "open " + dir.Path("none") + ": no such file or directory", false, false,
       ErrorCode::NotFound},
      {"opens but does not read", dir.Path("folder"), 8, "read " + dir.Path("folder") + ": is a directory", false, true,
       ErrorCode::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileReader reader(c.maxBytes);
    bool opened = !c.opened;
    auto got = reader.Read(c.path, &opened);
    EXPECT_EQ(opened, c.opened);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(ReadFile(c.path, c.maxBytes).value_or(""), c.want);
      continue;
    }
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(ReadFile(c.path, c.maxBytes).error().message(), c.want);
  }

  // Larger than the first buffer: the reader grows and keeps every byte.
  const std::string big(100000, 'x');
  dir.WriteFile("big", big);
  FileReader reader;
  EXPECT_EQ(reader.Read(dir.Path("big")).value_or(""), big);
}

TEST(BaseNameTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/sda1", "sda1"},
      {"sda1", "sda1"},
      {"/usr/bin/", "bin"},
      {"a//b//", "b"},
      {"///", "/"},
      {"/", "/"},
      {"", "."},
      {"./x", "x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(BaseName(in), want);
  }
}

}  // namespace
}  // namespace zavel
