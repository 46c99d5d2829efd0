// A set of strings that someone else holds: views kept in one open-addressed table, so a set of
// known size costs one allocation rather than a node and a copy per entry.
#pragma once

#include <cstddef>
#include <functional>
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
    for (size_t i = std::hash<std::string_view>{}(s)&mask;; i = (i + 1) & mask) {
      std::string_view& slot = slots_[i];
      if (slot.data() == nullptr || slot == s) return slot;
    }
  }

  std::vector<std::string_view> slots_;
  size_t size_ = 0;
};

}  // namespace movra::hostmetrics
