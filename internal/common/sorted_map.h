#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavel {

// A small map from string keys to values, kept in ascending byte order of
// its keys: the order in which the metric documents write their members.
// Label and field sets hold a handful of entries, so a sorted vector beats a
// tree in both memory and speed.
template <typename V>
class SortedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedMap() = default;
  SortedMap(std::initializer_list<value_type> init) {
    items_.reserve(init.size());
    for (const auto& kv : init) Set(kv.first, kv.second);
  }

  // Inserts or replaces.
  template <typename T>
  void Set(std::string_view key, T&& value) {
    auto it = std::lower_bound(items_.begin(), items_.end(), key,
                               [](const value_type& a, std::string_view k) { return a.first < k; });
    if (it != items_.end() && it->first == key) {
      it->second = std::forward<T>(value);
    } else {
      items_.emplace(it, std::string(key), V(std::forward<T>(value)));
    }
  }

  [[nodiscard]] const V* Find(std::string_view key) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), key,
                               [](const value_type& a, std::string_view k) { return a.first < k; });
    if (it != items_.end() && it->first == key) return &it->second;
    return nullptr;
  }

  void Reserve(size_t n) { items_.reserve(n); }
  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] const_iterator begin() const { return items_.begin(); }
  [[nodiscard]] const_iterator end() const { return items_.end(); }

  friend bool operator==(const SortedMap&, const SortedMap&) = default;

 private:
  std::vector<value_type> items_;
};

}  // namespace zavel
