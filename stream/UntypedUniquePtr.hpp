// UntypedUniquePtr: a move-only owning pointer whose type does not name the
// owned object's type.
#ifndef CORVEL_UNTYPED_UNIQUE_PTR_HPP
#define CORVEL_UNTYPED_UNIQUE_PTR_HPP

#include <memory>

namespace Corvel::Util {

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

}  // namespace Corvel::Util

#endif  // CORVEL_UNTYPED_UNIQUE_PTR_HPP
