#pragma once

#include <string>
#include <string_view>

namespace zavel::testing {

// A fresh folder under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Writes a file (creating parent folders) and returns its path.
  std::string WriteFile(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

// Copies a fixture folder into dest (recursively).
void CopyTree(const std::string& from, const std::string& to);

// Reads a whole file; empty when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::string& path);

}  // namespace zavel::testing
