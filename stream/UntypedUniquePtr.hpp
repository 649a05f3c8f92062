// UntypedUniquePtr: a move-only owning pointer whose type does not name the
// owned object's type; HolderList: a list of them that keeps objects alive
// for the duration of a call and releases them newest first.
#ifndef CORVEL_UNTYPED_UNIQUE_PTR_HPP
#define CORVEL_UNTYPED_UNIQUE_PTR_HPP

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Corvel {
namespace Util {

class UntypedUniquePtr {
 public:
  struct WrapperBase {
    virtual ~WrapperBase() = default;
  };

  template <class Pointer>
  struct Wrapper;

  // Deletes `object` (if not null) when destroyed.
  template <class T>
  struct Wrapper<T*> final : WrapperBase {
    explicit Wrapper(T* owned) : object(owned) {}
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    ~Wrapper() override { delete object; }
    T* object;
  };

  UntypedUniquePtr() = default;

  // Takes ownership of `object`; if allocating the wrapper fails, `object`
  // is deleted before the exception leaves.
  template <class T>
  explicit UntypedUniquePtr(T* object) {
    std::unique_ptr<T> owned(object);
    wrapper = std::make_unique<Wrapper<T*>>(owned.get());
    static_cast<void>(owned.release());  // the wrapper owns it now
  }

  UntypedUniquePtr(UntypedUniquePtr&&) noexcept = default;
  UntypedUniquePtr& operator=(UntypedUniquePtr&&) noexcept = default;
  ~UntypedUniquePtr() = default;

  explicit operator bool() const { return wrapper != nullptr; }

 private:
  std::unique_ptr<WrapperBase> wrapper;  // null when empty
};

}  // namespace Util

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

#endif  // CORVEL_UNTYPED_UNIQUE_PTR_HPP
