#pragma once

// Reads typed values off the front of a fuzz input; past the end every read
// gives zero or empty, so a target never runs off the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The entry point libFuzzer (or the replay main) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zavel::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T Take() {
    T v{};
    const size_t n = sizeof(T) < size_ ? sizeof(T) : size_;
    std::memcpy(&v, data_, n);
    data_ += n;
    size_ -= n;
    return v;
  }

  // A string of up to maxLen bytes, its length taken from one byte.
  std::string String(size_t maxLen = 64) {
    size_t n = Take<uint8_t>() % (maxLen + 1);
    if (n > size_) n = size_;
    std::string s(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return s;
  }

  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace zavel::fuzz
