// HolderList: a list of owners of objects of any type that keeps them alive
// for the duration of a call and releases them newest first.
#ifndef CORVEL_HOLDER_LIST_HPP
#define CORVEL_HOLDER_LIST_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include "UntypedUniquePtr.hpp"

namespace Corvel {

// Owns objects of any type until it is destroyed, which releases them in the
// reverse order of their addition.
class HolderList {
 public:
  HolderList() = default;
  HolderList(HolderList&&) noexcept = default;
  HolderList& operator=(HolderList&&) = delete;
  HolderList(const HolderList&) = delete;
  HolderList& operator=(const HolderList&) = delete;

  ~HolderList() {
    while (!entries_.empty()) entries_.pop_back();
  }

  // Appends an owner of `object`; on failure `object` is deleted.
  template <class T>
  void add(T* object) {
    Util::UntypedUniquePtr owner(object);  // owns it before the list grows
    entries_.push_back(std::move(owner));
  }

  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Util::UntypedUniquePtr> entries_;
};

}  // namespace Corvel

#endif  // CORVEL_HOLDER_LIST_HPP
