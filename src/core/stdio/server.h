#pragma once

// The JSON Lines server of `tessaron stdio`: one request per input line,
// responses and event lines on the output, one thread per request.
//
//   > {"id":"1","method":"tool.execute","params":{...}}
//   > {"id":"2","method":"ping"}
//   < {"id":"2","result":"pong"}           answers in the order requests finish
//   > {"id":"3","method":"request.cancel","params":{"target_id":"1"}}
//   < {"id":"3","result":"cancelled"}
//   < {"id":"1","result":{...}}
//
// Threads: the calling thread reads and routes lines; one writer thread owns
// the output; each request runs on a thread of its own, without a limit (a
// thread whose request finished waits idle for the next one, so a burst of
// short requests does not start a thread each). The
// four control methods ("request.cancel", "agent.cancel", "tool.update",
// "tool.respond") are answered on the reading thread, under every profile,
// before the next line is read; so are "ping" and "version", through the
// plain handler (core::is_immediate_method). The reading thread writes those
// answers itself when the output is idle (core/stdio/writer.h), in order
// with every other line.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/termination_signals.h"
#include "core/chat/output.h"
#include "core/runtime_profile.h"
#include "core/stdio/handlers.h"

namespace tessaron::core::stdio {

inline constexpr std::string_view kLogTarget = "tessaron_cli_core::stdio";

struct StdioOptions {
  std::string runtime_name = "tessaron";  // in the "stdio starting" line
  std::string lock_env_var = "TESSARON_LOCK_FILE";
  std::string lock_file_name = "tessaron.lock";
  bool acquire_lock = true;     // take the single-instance lock (core/stdio/lock.h)
  bool start_backup_gc = true;  // start the checkpoint clean-up thread
  RuntimeProfile profile = kUnrestrictedProfile;
};

// What the server runs on.
struct StdioServices {
  // Called once at start-up, after the output channel exists, with a sender
  // of it (for the permission prompts of plain requests); returns the
  // handler of every plain request. The server drops the handler (and what
  // it holds) at the stop.
  std::function<PlainHandler(chat::OutputSender)> make_plain;
  // The handler of every "agent." request that the profile allows.
  AgentHandler agent;
  // Where requests come from and lines go; neither is closed by the server.
  int input_fd = 0;
  int output_fd = 1;
  // When this descriptor (not -1) becomes readable, the server stops as at
  // the end of input, logging "stop requested \u2014 shutting down" (a
  // SIGTERM's orderly stop). Not closed by the server.
  int stop_fd = -1;
  // Stands in for the memory an input line may take: a longer line is
  // dropped as one that memory cannot hold (LineReader's `most_held`).
  // Tests set it; the program does not.
  std::size_t line_memory = std::numeric_limits<std::size_t>::max();
  // Stands in for the memory an answer line may take: building a longer
  // one fails as when memory runs out ("std::bad_alloc"). Tests set it;
  // the program does not.
  std::size_t answer_memory = std::numeric_limits<std::size_t>::max();
  // The writer's thread writes the output through these (null: the
  // system's); tests make a write fail.
  base::FileOps* output_ops = nullptr;
  // Times the stop: requests still running `stop_grace` after the end of
  // input are abandoned, and lines sent later by work that outlives them
  // are dropped.
  const base::Clock* clock = &base::real_clock();
  base::Duration stop_grace = std::chrono::seconds(5);
  // Once the requests still running are abandoned (cancelled), they get up
  // to this long to end before the server returns: a cancelled chat stores
  // what it did then. Their lines are dropped all the same.
  base::Duration close_grace = std::chrono::seconds(2);
  // Called once at the stop, after the requests still running are
  // abandoned: ends every child process still running (those abandoned
  // requests started included) before the server returns. Empty: nothing.
  std::function<void()> end_children;
  // Called once at the stop, right after `end_children`: ends the work the
  // requests left running in the background (the Python runtime's
  // preparations, which end once their children have) and joins its
  // threads, so that none is left to the process's exit, finished but not
  // joined. Empty: nothing.
  std::function<void()> end_background;
  // Called once as the stop begins, with the exit status the server means
  // to end with and how far its output has gone: arms the process's last
  // bound (core/stdio/runtime.cpp: the process is gone once the stop's
  // grace has passed, whatever a thread is stuck in, unless its output is
  // still being read). Empty: nothing (tests run the server in their own
  // process).
  std::function<void(int status, std::shared_ptr<const base::OutputProgress> output)> stop_begun;
};

// What the server leaves when it returns: the checkpoint clean-up thread
// (empty without start_backup_gc), which the caller keeps until it ends the
// process with _exit (destroying it stops the loop and joins, which waits
// for a clean-up pass in progress); and the exit status: 0 after the end of
// input or a read error, 1 when the server stopped because it could not go
// on.
struct StdioLeftovers {
  std::jthread backup_gc;
  int status = 0;
};

// Runs the server until the end of input (or a read error, an input line
// that is not valid UTF-8 included, or a stop asked through `stop_fd`).
//
// A line has no length limit. One that memory cannot hold (the reader drops
// it, core/stdio/line_reader.h), and one whose routing throws before its
// request was handed to its thread, is answered with -3 "internal error:
// {reason}" under the line's id (null when it has none, or when it does not
// show in the line's first 64 KiB), and the next line is read. When not even
// that answer can be given, or reading itself throws, the server logs
// "stdio server failed while …" and stops as below, with status 1.
//
// An answer whose line cannot be built (memory runs out writing a large
// result) is let go, and its id is answered with -3 "internal error:
// {reason}" instead (logged as "answer line failed"). A long line goes to
// the output from its own memory, never copied (core/stdio/writer.h). A
// failure on the writer's thread loses the lines it held, and a write that
// fails (a full disk, a host that closed its end) loses the output: the
// server logs "stdio server failed while writing output: {reason} —
// shutting down" once and stops as below, with status 1, so the host sees
// the output end instead of waiting for an answer that is gone. A write
// that fails during the stop (its last lines) ends with status 1 too.
//
// The stop, taken on every way out (an exception included; the log line first
// names why: "stdin EOF — shutting down", "stdin read error: {error} —
// shutting down", "stop requested — shutting down" or the failure above), in
// this order: when requests are running, logs "waiting for {n} in-flight
// tasks to complete" and waits for them until `stop_grace` after that moment
// (a request answered at its cancel from outside its thread, which is still
// held, no longer runs: see AnswerOnce); waits, until the same moment, for
// every other holder of an output sender to let go (once no request runs, the
// one given to make_plain is revoked: only held threads whose requests were
// answered can still hold it); then refuses every new line, through any
// sender (the requests' own, the tool RPC broker's, the one given to
// make_plain); only then abandons the requests still running (their tokens
// are cancelled, and whatever they send from then on is dropped); ends the
// child processes (`end_children`) and the background work
// (`end_background`); waits until the abandoned requests have all ended or
// `close_grace` has passed, so that a cancelled chat stores its turn before
// the process ends; writes every queued line; closes the lock. Returns (or
// lets the exception go on) only then: the stop takes at most `stop_grace`
// plus `close_grace` (and what `end_children` and `end_background` take).
//
// Start-up: logs "stdio starting" (fields runtime, version); takes the lock
// (on failure ends the process with 41 or 42, core/stdio/lock.h); starts
// the clean-up thread; starts the writer; builds the plain handler and the
// tool RPC broker. Logging itself is set up by the caller.
StdioLeftovers run_stdio_with_options(const StdioOptions& options, StdioServices services);

}  // namespace tessaron::core::stdio
