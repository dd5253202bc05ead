#pragma once

// Shared libraries opened when first needed instead of when the program
// starts, so that commands which never use one do not pay for mapping and
// relocating it (and everything it depends on).
//
//   auto library = SharedLibrary::open("libexample.so.1");
//   if (!library) return Err(library.error());
//   int (*answer)(int) = nullptr;
//   if (!library->bind("example_answer", answer)) return Err(library->missing_error());
//
// A library stays loaded until the process ends: handles and callbacks into
// it may live that long.

#include <dlfcn.h>

#include <string>

#include "base/result.h"

namespace tessaron::base {

class SharedLibrary {
 public:
  // Opens `soname` (a name the dynamic linker searches for, such as
  // "libcurl.so.4") with lazy binding, as when the program is linked against
  // it, and locally: its symbols never stand in for the program's own. Fails
  // with "cannot load {soname}: {the dynamic linker's reason}".
  static Result<SharedLibrary> open(const char* soname);

  // Sets `function` to the library's function `name`. False when the library
  // has none; missing_error() then names the first such function.
  template <class F>
  bool bind(const char* name, F& function) {
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
      if (missing_.empty()) missing_ = name;
      return false;
    }
    function = reinterpret_cast<F>(symbol);
    return true;
  }

  // "cannot load {soname}: it has no {name}".
  std::string missing_error() const;

 private:
  SharedLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}

  void* handle_;
  const char* soname_;
  std::string missing_;
};

}  // namespace tessaron::base
