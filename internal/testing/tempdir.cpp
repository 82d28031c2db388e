/*
 * Creates a uniquely named folder for a test and deletes it with the object, beside helpers that
 * fill, copy and read files.
 */
#include "internal/testing/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavel::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/zavel-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Given an error code, remove_all reports a failure there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(std::string_view rel, std::string_view content) const {
  const std::string p = Path(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

void CopyTree(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  // Existing files are replaced, and symbolic links are copied as links, not followed.
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing |
                            std::filesystem::copy_options::copy_symlinks);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zavel::testing
