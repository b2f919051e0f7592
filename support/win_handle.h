#pragma once
// Owned Windows handles: one template, one alias per kind of handle, each
// alias naming the value that means "none". Closing keeps the caller's
// last-error value; no copies; release() must be used.
#ifdef _WIN32
#include <windows.h>

#include <utility>

namespace tarnwick {

template <typename T, auto Invalid, auto Close>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value) : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~UniqueResource() { reset(); }

  T get() const { return value_; }
  bool valid() const { return value_ != InvalidValue(); }
  explicit operator bool() const { return valid(); }

  // Address for an out-parameter; closes what is held first.
  T* put() {
    reset();
    return &value_;
  }

  void reset(T value = InvalidValue()) {
    if (valid()) {
      const DWORD error = ::GetLastError();
      Close(value_);
      ::SetLastError(error);
    }
    value_ = value;
  }

  [[nodiscard]] T release() { return std::exchange(value_, InvalidValue()); }

 private:
  static T InvalidValue() { return reinterpret_cast<T>(Invalid); }
  T value_ = InvalidValue();
};

namespace detail {
inline void CloseKernelHandle(HANDLE h) { ::CloseHandle(h); }
inline void CloseRegKey(HKEY k) { ::RegCloseKey(k); }
}  // namespace detail

// Process, thread, job, event handles: null means none.
using UniqueHandle = UniqueResource<HANDLE, static_cast<INT_PTR>(0), detail::CloseKernelHandle>;
// File and pipe handles: INVALID_HANDLE_VALUE means none.
using UniqueFile = UniqueResource<HANDLE, static_cast<INT_PTR>(-1), detail::CloseKernelHandle>;
// Registry keys opened by the program (never predefined roots).
using UniqueHKey = UniqueResource<HKEY, static_cast<INT_PTR>(0), detail::CloseRegKey>;

}  // namespace tarnwick
#endif
