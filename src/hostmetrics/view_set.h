// A set of strings that someone else holds: views kept in one open-addressed table, so a set of
// known size costs one allocation rather than a node and a copy per entry.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace movra::hostmetrics {

class ViewSet {
 public:
  // Room for up to n entries without growing (it grows past that too).
  explicit ViewSet(size_t n) { reset(n); }

  // False when s was there already. The text s views must outlive the set.
  bool insert(std::string_view s) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::string_view& slot = find(s);
    if (slot.data() != nullptr) return false;
    slot = s.data() != nullptr ? s : std::string_view("");
    ++size_;
    return true;
  }
  bool contains(std::string_view s) const {
    return const_cast<ViewSet*>(this)->find(s).data() != nullptr;
  }
  size_t size() const { return size_; }
  // The entries, in no particular order.
  std::vector<std::string_view> list() const {
    std::vector<std::string_view> out;
    out.reserve(size_);
    for (std::string_view s : slots_) {
      if (s.data() != nullptr) out.push_back(s);
    }
    return out;
  }

 private:
  void reset(size_t n) {
    size_t cap = 8;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, std::string_view());
    size_ = 0;
  }
  void grow() {
    std::vector<std::string_view> old = std::move(slots_);
    reset(old.size());
    for (std::string_view s : old) {
      if (s.data() != nullptr) insert(s);
    }
  }
  // The slot holding s, or the empty one where it would go (a slot with no data is empty).
  std::string_view& find(std::string_view s) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hashOf(s) & mask;; i = (i + 1) & mask) {
      std::string_view& slot = slots_[i];
      if (slot.data() == nullptr || slot == s) return slot;
    }
  }

  // Eight bytes at a time, mixed well enough for the low bits that pick a slot: the library's
  // hash costs half as much again on mount points.
  static size_t hashOf(std::string_view s) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t h = s.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    uint64_t tail = 0;
    for (; i < s.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(s[i]);
    h = (h ^ tail) * kMul;
    return static_cast<size_t>(h ^ (h >> 32));
  }

  std::vector<std::string_view> slots_;
  size_t size_ = 0;
};

// A fixed list of names (file system types) asked about for every mount: sorted, with where
// each first byte's names begin, so a lookup compares the few names of that byte alone.
class NameList {
 public:
  NameList(std::initializer_list<std::string_view> names) : names_(names) {
    std::erase(names_, std::string_view());  // no name starts with no byte
    std::sort(names_.begin(), names_.end());
    size_t at = 0;
    for (size_t b = 0; b < 256; ++b) {
      begin_[b] = static_cast<uint16_t>(at);
      while (at < names_.size() && static_cast<unsigned char>(names_[at][0]) == b) {
        ++at;
      }
    }
    begin_[256] = static_cast<uint16_t>(at);
  }
  bool contains(std::string_view s) const {
    if (s.empty()) return false;
    const auto b = static_cast<unsigned char>(s[0]);
    for (size_t i = begin_[b]; i < begin_[b + 1]; ++i) {
      if (names_[i].size() == s.size() && std::memcmp(names_[i].data(), s.data(), s.size()) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::string_view> names_;
  std::array<uint16_t, 257> begin_{};  // a list is short
};

}  // namespace movra::hostmetrics
