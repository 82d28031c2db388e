// Runs a fuzz target over every file of the folders or files given, so the
// seeds and every input that once crashed a target run in each test pass.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace {

int runFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    if (::stat(argv[i], &st) != 0) continue;  // a target may have no regression folder yet
    if (!S_ISDIR(st.st_mode)) {
      if (runFile(argv[i]) != 0) return 1;
      ++files;
      continue;
    }
    DIR* d = ::opendir(argv[i]);
    if (d == nullptr) return 1;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (runFile(std::string(argv[i]) + "/" + n) != 0) return 1;
      ++files;
    }
  }
  std::printf("%d inputs replayed\n", files);
  return files > 0 ? 0 : 1;
}
