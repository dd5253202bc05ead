#pragma once

// The output writer: the one place that writes protocol lines in stdio mode.

#include "core/chat/output.h"

namespace tessaron::core::stdio {

// Takes lines from `channel` in order and writes each, followed by "\n", to
// `fd` with base::write_all (partial writes and EINTR retried); lines that
// are already queued together may go out in one write, but a line is never
// split between writes of other lines. A failed write is ignored and the
// next line taken. Returns once the channel is closed and drained. Runs on
// the calling thread.
void write_lines(chat::OutputChannel& channel, int fd);

}  // namespace tessaron::core::stdio
