#include "tools/python_runtime/write_if_changed.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"
#include "tools/files/file_io.h"

namespace tessaron::tools::python_runtime {

base::Result<bool, std::string> write_if_changed_with_status(const std::filesystem::path& path,
                                                             std::string_view content) {
  if (auto current = files::read_regular_file(path);
      current && *current == content && base::is_valid_utf8(*current)) {
    return false;
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return base::Err("failed to create parent dir: " + ec.message());
  }
  base::AtomicWriteOptions options;
  options.keep_existing_mode = true;
  if (auto written = base::write_file_atomically(path, content, 0644, options); !written) {
    return base::Err("failed to write " + path_text(path) + ": " + written.error().code.message());
  }
  return true;
}

}  // namespace tessaron::tools::python_runtime
