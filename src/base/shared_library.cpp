/*
 * Opens a library by name and turns failures into readable text.
 */
#include "base/shared_library.h"

namespace tessaron::base {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return Err(std::string("cannot load ") + soname + ": " +
               (reason != nullptr ? reason : "unknown error"));
  }
  // Only the pointer to the name is kept, so the name must outlive this object: missing_error()
  // reads it.
  return SharedLibrary(handle, soname);
}

std::string SharedLibrary::missing_error() const {
  return std::string("cannot load ") + soname_ + ": it has no " + missing_;
}

}  // namespace tessaron::base
