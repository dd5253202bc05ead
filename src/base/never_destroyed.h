#pragma once

// A value of static storage that the process's end never destroys: for a
// function's static that a thread let go at the end (a step still stuck in
// the kernel, answered long ago) may still read while the static objects
// are destroyed. Construct it as a function's static; it keeps its memory,
// which the leak checker sees as reachable, until the process is gone.
//
//   const ToolPlaces& places() {
//     static const base::NeverDestroyed<ToolPlaces> kPlaces(ToolPlaces{...});
//     return *kPlaces;
//   }
//
// Thread-safe as any function's static is; the value itself is const or
// guarded by its user.

#include <new>
#include <utility>

namespace tessaron::base {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tessaron::base
