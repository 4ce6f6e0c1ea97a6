// General-purpose keyed string lists: entries of (text, object) with an optional
// sorted mode, a duplicate policy and an optional entry limit. TLimitStringList
// leaves its objects alone except in DeleteAndFree; TFStringList also frees them when
// it is destroyed; TFCStringList also when it is cleared. The passage register and
// the client registry use their own containers (see InfoList.h, ClientsList.h),
// built for millions of entries; these lists serve smaller jobs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apb/Lines.h"

namespace apb {

// Raised when a list that rejects duplicates is asked to add an existing text.
class EStringListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TDuplicates { Accept, Ignore, Error };

// Ordering of entry texts in a sorted list: byte order after ASCII upper case is
// folded to lower case. For the decimal key texts of this system that is plain
// byte order ("-" before every digit, "10" before "9", a prefix before its extensions).
int CompareKeyText(std::string_view a, std::string_view b);

// Thread rule: none of its own; the owner serialises access.
// Objects are T* allocated with `new`; an object is freed with `delete`.
template <class T>
class TLimitStringList {
 public:
  TLimitStringList() = default;
  virtual ~TLimitStringList() = default;
  TLimitStringList(const TLimitStringList&) = delete;
  TLimitStringList& operator=(const TLimitStringList&) = delete;

  // Most entries the add operations let the list hold; 0 = no limit.
  int32_t Limit = 0;

  bool IsLimited() const { return Limit != 0; }
  int Count() const { return static_cast<int>(entries_.size()); }

  // Index outside 0..Count-1: std::out_of_range.
  const std::string& Strings(int index) const { return entries_[CheckIndex(index)].text; }
  T* Objects(int index) const { return entries_[CheckIndex(index)].object; }

  bool Sorted() const { return sorted_; }
  // Switching sorted mode on sorts the entries (stable: equal texts keep their order).
  void SetSorted(bool sorted) {
    if (sorted && !sorted_) {
      std::stable_sort(entries_.begin(), entries_.end(),
                       [](const Entry& a, const Entry& b) { return CompareKeyText(a.text, b.text) < 0; });
    }
    sorted_ = sorted;
  }
  TDuplicates Duplicates = TDuplicates::Accept;

  // Unsorted: appends. Sorted: inserts at the ordered place; an existing text is
  // inserted before its equals (Accept), not added (Ignore: returns the existing
  // index) or refused with EStringListError (Error). Runs the limit step first.
  // Returns the entry's index.
  virtual int Add(std::string_view text) { return AddObject(text, nullptr); }

  // As Add, then attaches `object`. The list takes the object only when the entry
  // was added; on an exception the caller still owns it.
  virtual int AddObject(std::string_view text, T* object) {
    LimitStep();
    int index = Count();
    if (sorted_) {
      bool found = Find(text, index);
      if (found && Duplicates == TDuplicates::Ignore) return index;
      if (found && Duplicates == TDuplicates::Error)
        throw EStringListError("duplicate entry: " + std::string(text));
    }
    entries_.insert(entries_.begin() + index, Entry{std::string(text), object});
    return index;
  }

  // Binary search of a sorted list: true when found (index of the first equal
  // text); on a miss `index` is the insertion point. An unsorted list is searched
  // from the start.
  bool Find(std::string_view text, int& index) const {
    if (!sorted_) {
      for (int i = 0; i < Count(); ++i) {
        if (CompareKeyText(entries_[i].text, text) == 0) {
          index = i;
          return true;
        }
      }
      index = Count();
      return false;
    }
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), text,
                         [](const Entry& e, std::string_view t) { return CompareKeyText(e.text, t) < 0; });
    index = static_cast<int>(it - entries_.begin());
    return it != entries_.end() && CompareKeyText(it->text, text) == 0;
  }
  int IndexOf(std::string_view text) const {
    int index = 0;
    return Find(text, index) ? index : -1;
  }

  // Removes one entry; its object is not touched. Index outside the list: std::out_of_range.
  void Delete(int index) { entries_.erase(entries_.begin() + CheckIndex(index)); }

  // Removes the entry and frees its object; an index past the last entry does nothing.
  void DeleteAndFree(int index) {
    if (index < 0 || index > Count() - 1) return;
    T* object = entries_[index].object;
    entries_.erase(entries_.begin() + index);
    delete object;
  }
  void DeleteFirst() { DeleteAndFree(0); }

  // Removes every entry; objects are not touched (TFCStringList frees them).
  virtual void Clear() { entries_.clear(); }

  // Every entry's text followed by CR LF.
  std::string Text() const {
    LineList lines;
    lines.reserve(entries_.size());
    for (const Entry& e : entries_) lines.push_back(e.text);
    return JoinLines(lines);
  }
  // Clears the list (through Clear, so an owning list frees its objects) and adds
  // one entry per line of `text` (see SplitLines).
  void SetText(std::string_view text) {
    LineList lines;
    SplitLines(text, lines);
    Clear();
    for (const std::string& line : lines) Add(line);
  }

 protected:
  struct Entry {
    std::string text;
    T* object = nullptr;
  };

  // Frees every entry's object without removing the entries.
  void FreeObjects() {
    for (Entry& e : entries_) {
      delete e.object;
      e.object = nullptr;
    }
  }

 private:
  size_t CheckIndex(int index) const {
    if (index < 0 || index >= Count())
      throw std::out_of_range("list index out of bounds: " + std::to_string(index));
    return static_cast<size_t>(index);
  }
  // At exactly Limit entries the first one goes; above it (Limit lowered later) nothing.
  void LimitStep() {
    if (IsLimited() && Count() == Limit) DeleteFirst();
  }

  std::vector<Entry> entries_;
  bool sorted_ = false;
};

// Owns the objects of its entries: destroying the list frees them.
template <class T>
class TFStringList : public TLimitStringList<T> {
 public:
  TFStringList() = default;
  ~TFStringList() override { this->FreeObjects(); }
};

// Also frees the objects when the list is cleared.
template <class T>
class TFCStringList : public TFStringList<T> {
 public:
  void Clear() override {
    this->FreeObjects();
    TFStringList<T>::Clear();
  }
};

}  // namespace apb
