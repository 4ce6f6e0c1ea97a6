// A sorted list of owned objects keyed by text, searched without regard to letter
// case in the code page: the lists of subscribers and of their sessions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/CodePageText.h"

namespace exchange {

// A sorted list of owned objects keyed by text, searched without regard to letter
// case, duplicates rejected. Thread rule: that of its owner.
template <class T>
class TKeyedOwnerList {
 public:
  TKeyedOwnerList() = default;
  TKeyedOwnerList(const TKeyedOwnerList&) = delete;
  TKeyedOwnerList& operator=(const TKeyedOwnerList&) = delete;

  T* Find(std::string_view key) const;
  // Takes ownership of `item` (allocated with new) under `key`; false, taking
  // nothing, for a duplicate key.
  bool Adopt(std::string key, T* item);
  size_t Count() const { return entries_.size(); }
  T* At(size_t i) const { return entries_[i].second.get(); }
  const std::string& KeyAt(size_t i) const { return entries_[i].first; }
  void DeleteAt(size_t i) { entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }
  void Clear() { entries_.clear(); }

 private:
  size_t LowerBound(std::string_view key) const;
  std::vector<std::pair<std::string, std::unique_ptr<T>>> entries_;
};

template <class T>
size_t TKeyedOwnerList<T>::LowerBound(std::string_view key) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (CompareText(entries_[mid].first, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class T>
T* TKeyedOwnerList<T>::Find(std::string_view key) const {
  const size_t i = LowerBound(key);
  return i < entries_.size() && CompareText(entries_[i].first, key) == 0 ? entries_[i].second.get() : nullptr;
}

template <class T>
bool TKeyedOwnerList<T>::Adopt(std::string key, T* item) {
  const size_t i = LowerBound(key);
  if (i < entries_.size() && CompareText(entries_[i].first, key) == 0) return false;
  entries_.reserve(entries_.size() + 1);  // may throw; after it, nothing below does
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key),
                   std::unique_ptr<T>(item));
  return true;
}

}  // namespace exchange
