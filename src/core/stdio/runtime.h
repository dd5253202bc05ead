#pragma once

// The process's real request handlers and `tessaron stdio` as the program
// runs it.

#include "core/chat/handler.h"
#include "core/stdio/handlers.h"
#include "core/stdio/server.h"

namespace tessaron::core::stdio {

// What every "agent." request of this process under `profile` is handed:
// session stores with the deletion seam and its background pass
// (default_store_services), the built-in tools over the process's managed
// runtimes, hook discovery and the hook runner. Built on first use, never
// changed afterwards.
const chat::ChatServices& process_chat_services(RuntimeProfile profile);

// The agent router (chat::handle) over process_chat_services().
AgentHandler process_agent_handler();

// Builds the security context of a stdio server (policy engine, permission
// broker writing to `output`, checkpoint-session table) and returns the
// dispatcher bound to it.
PlainHandler make_process_plain_handler(chat::OutputSender output);

// `tessaron stdio`: sets logging up on standard error (TESSARON_LOG,
// NO_COLOR); moves standard input and output to close-on-exec descriptors of
// the server's own and puts an input at its end on descriptor 0 (/dev/null
// or its stand-in, base/null_streams.h) and standard error on
// descriptor 1, so no child process can read requests or write into the
// protocol; then runs the server with the process's handlers. At its stop
// every child process started through base::Child and not yet reaped is
// ended (ChildTable::end_all on base::process_children()), and no other
// starts. The caller keeps what it returns until it ends the process with
// _exit.
StdioLeftovers run_stdio(const StdioOptions& options = {});

}  // namespace tessaron::core::stdio
