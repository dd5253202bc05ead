/*
 * Reads state files as optional text and writes them through one path: write_json_file takes its
 * content from json_state_text, so both give the same bytes for the same `fill`.
 */
#include "tools/python_runtime/json_state.h"

#include "tools/files/file_io.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {

std::optional<std::string> read_state_text(const std::filesystem::path& path) {
  // The reader's error is dropped here, so callers cannot tell a missing file from an unreadable
  // one.
  auto text = files::read_regular_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string json_state_text(const std::function<void(base::OrderedJsonWriter&)>& fill) {
  base::OrderedJsonWriter writer(base::OrderedJsonWriter::Layout::kPretty);
  fill(writer);
  std::string text = writer.finish();
  text += '\n';
  return text;
}

base::Result<void, std::string> write_json_file(
    const std::filesystem::path& path, const std::function<void(base::OrderedJsonWriter&)>& fill) {
  auto written = write_if_changed_with_status(path, json_state_text(fill));
  if (!written) return base::Err(std::move(written).error());
  return {};
}

}  // namespace tessaron::tools::python_runtime
