#include "core/stdio/writer.h"

#include <string>

#include "base/fd_write.h"

namespace tessaron::core::stdio {
namespace {

// Lines already waiting are gathered up to this size, so a burst of short
// answers costs one write instead of one per line.
constexpr std::size_t kBatchBytes = 64 * 1024;

}  // namespace

void write_lines(chat::OutputChannel& channel, int fd) {
  std::string batch;
  while (auto line = channel.receive()) {
    batch.clear();
    batch += *line;
    batch += '\n';
    while (batch.size() < kBatchBytes) {
      auto more = channel.try_receive();
      if (!more) break;
      batch += *more;
      batch += '\n';
    }
    // The host may have closed its end; the lines are lost, the server goes on.
    (void)base::write_all(fd, batch);
  }
}

}  // namespace tessaron::core::stdio
