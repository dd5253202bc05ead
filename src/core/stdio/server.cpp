#include "core/stdio/server.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/background_threads.h"
#include "base/log.h"
#include "base/protocol.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/version.h"
#include "base/watched.h"
#include "core/chat/client_tools.h"
#include "core/chat/output.h"
#include "core/dispatch.h"
#include "core/stdio/line_reader.h"
#include "core/stdio/lock.h"
#include "core/stdio/writer.h"
#include "tools/backup/session_gc.h"

namespace tessaron::core::stdio {
namespace {

// The text of the exception being handled ("std::bad_alloc"). Call only
// inside a catch block.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The answer to a request whose handler threw (memory ran out, say): the
// host waits for one answer per id, and a request that ends without one
// would hang it. Call only inside a catch block.
base::Response failure_of_current_exception(const std::optional<std::string>& id) {
  const std::string what = current_exception_text();
  base::log::error(kLogTarget, "request handler failed", {{"error", what}});
  return base::Response::err(id, base::kErrorFailed, "internal error: " + what);
}

// The line that answers `response`. When it cannot be built (memory runs
// out writing a large result), the response is let go and its id is
// answered with -3 "internal error: {reason}" instead: the host waits for
// one answer per id. `most` stands in for the memory a line may take.
std::string answer_line(base::Response response, std::size_t most) {
  std::string reason;
  try {
    std::string line = response.to_line();
    if (line.size() > most) throw std::bad_alloc();
    return line;
  } catch (...) {
    reason = current_exception_text();
  }
  std::optional<std::string> id = std::move(response.id);
  // What it holds may be what ran out.
  response = base::Response{};
  try {
    base::log::error(kLogTarget, "answer line failed", {{"error", reason}});
  } catch (...) {
  }
  return base::Response::err(std::move(id), base::kErrorFailed, "internal error: " + reason)
      .to_line();
}

// Runs a plain request's handler; one that throws is answered with the error.
base::Response answer_plain(const PlainHandler& plain, base::Request request,
                            RuntimeProfile profile, std::optional<std::stop_token> cancel,
                            AnswerOnce* answer) {
  const std::optional<std::string> id = request.id;
  try {
    return plain(std::move(request), profile, std::move(cancel), answer);
  } catch (...) {
    return failure_of_current_exception(id);
  }
}

// Running requests by id, for cancellation. The lock is held for one
// lookup, insertion or removal only, and the two tables are never locked
// together.
struct TokenTable {
  std::mutex mu;
  std::unordered_map<std::string, std::stop_source> entries;

  // Adds or replaces; a replaced token is not cancelled.
  void put(const std::string& key, std::stop_source token) {
    std::lock_guard guard(mu);
    entries.insert_or_assign(key, std::move(token));
  }
  // Removes the entry under `key` only while it still holds `own`: a later
  // request under the same id may have replaced it, and its cancel must keep
  // working after the earlier one ends.
  void remove(const std::string& key, const std::stop_source& own) {
    std::lock_guard guard(mu);
    const auto it = entries.find(key);
    if (it != entries.end() && it->second == own) entries.erase(it);
  }
  // Cancels the token under `key`; false when there is none. The entry
  // stays. The stop is requested outside the lock: what it calls may
  // answer the request, which takes its entry out.
  bool cancel(const std::string& key) {
    std::stop_source found;
    {
      std::lock_guard guard(mu);
      const auto it = entries.find(key);
      if (it == entries.end()) return false;
      found = it->second;
    }
    found.request_stop();
    return true;
  }
};

// Counts a task as ended, once, whichever calls it first: its thread when
// its body returns, or the answer to its request given from outside while
// that thread is still held (a cancel answered through AnswerOnce). Any
// thread; any number of calls.
class TaskEnd {
 public:
  explicit TaskEnd(std::shared_ptr<base::Watched<std::size_t>> running)
      : running_(std::move(running)) {}
  void operator()() const {
    if (!ended_->exchange(true)) running_->update([](std::size_t& n) { --n; });
  }

 private:
  std::shared_ptr<base::Watched<std::size_t>> running_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// The request threads. A finished request leaves its thread idle for the
// next one; a new thread starts only when none is idle, so their number is
// never capped. Finished requests are collected when the next one is routed;
// at the stop those still running are abandoned, and those whose request
// was answered from outside their thread are not waited for. The threads are
// base::BackgroundThreads::process_wide()'s: the server's stop does not wait
// for them, and a process that returns from main (a test) ends them first.
class TaskSet {
 public:
  ~TaskSet() {
    {
      std::lock_guard guard(pool_->mu);
      pool_->closing = true;
    }
    pool_->wake.notify_all();
    // Idle threads end at once; one that runs an abandoned request ends
    // with it, or never. Each keeps the pool alive through its own pointer,
    // and the process ends with _exit right after the stop.
  }

  // Runs `body` on an idle or new thread, handed what counts its task as
  // ended; `token`, when given, is cancelled if the task is abandoned.
  // Fails when no thread is idle and none can start, and throws what runs
  // out before the task is queued; nothing runs then, and nothing is left
  // behind.
  base::Result<void> start(std::function<void(const TaskEnd&)> body,
                           std::optional<std::stop_source> token) {
    const std::uint64_t id = next_id_;
    auto job = [body = std::move(body), id, pool = pool_, ended = TaskEnd(running_)] {
      try {
        body(ended);
      } catch (...) {
        // The bodies answer their own exceptions; one that escapes came
        // from that answer itself, and nothing more can be sent.
      }
      try {
        std::lock_guard guard(pool->mu);
        pool->finished.push_back(id);
      } catch (...) {
        // Not collected then: it only counts at the stop.
      }
      ended();
    };
    tasks_.emplace(id, std::move(token));
    ++next_id_;
    running_->update([](std::size_t& n) { ++n; });
    const auto take_back = [&] {
      running_->update([](std::size_t& n) { --n; });
      tasks_.erase(id);
    };
    bool need_thread = false;
    try {
      std::lock_guard guard(pool_->mu);
      pool_->jobs.push_back(std::move(job));
      need_thread = pool_->jobs.size() > pool_->idle;
    } catch (...) {
      take_back();
      throw;
    }
    if (need_thread) {
      std::optional<std::string> failed;
      try {
        if (!base::BackgroundThreads::process_wide().start(
                [pool = pool_](std::stop_token end) { work(pool, std::move(end)); })) {
          failed = "the process is ending";
        }
      } catch (const std::exception& e) {
        failed = e.what();
      }
      if (failed) {
        std::lock_guard guard(pool_->mu);
        // Still queued when no idle thread took it meanwhile: take it back.
        if (!pool_->jobs.empty() && pool_->jobs.size() > pool_->idle) {
          pool_->jobs.pop_back();
          take_back();
          return base::Err(std::move(*failed));
        }
      }
    } else {
      pool_->wake.notify_one();
    }
    return {};
  }

  // Forgets the tasks that have ended.
  void collect() {
    std::vector<std::uint64_t> finished;
    {
      std::lock_guard guard(pool_->mu);
      finished.swap(pool_->finished);
    }
    for (const std::uint64_t id : finished) tasks_.erase(id);
  }

  // Tasks started and not yet collected, finished ones included.
  std::size_t size() const { return tasks_.size(); }

  // Waits until no task is running (each ended as TaskEnd says) or
  // `deadline` passes: true when none is.
  bool wait_all(const base::Clock& clock, base::SteadyTime deadline) {
    return running_->wait_until(clock, deadline, {}, [](std::size_t n) { return n == 0; }).status ==
           base::WaitStatus::Ready;
  }

  // Tasks running (each ended as TaskEnd says).
  std::size_t running() const { return running_->get(); }

  // CPU time the request threads have used so far. A thread that waits
  // (idle, or stuck in the kernel) adds none. Takes nothing but the lock.
  std::chrono::nanoseconds cpu_time() const {
    std::chrono::nanoseconds sum{0};
    std::lock_guard guard(pool_->mu);
    for (const clockid_t clock : pool_->clocks) {
      timespec used{};
      if (::clock_gettime(clock, &used) == 0) {
        sum += std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
      }
    }
    return sum;
  }

  // Abandons the tasks still running: their tokens are cancelled. Only a
  // bounded wait_all may follow: one may be blocked for ever (a tool that
  // does not heed its token). The output must refuse their lines before
  // this is called.
  void abandon_running() {
    collect();
    for (auto& [id, token] : tasks_) {
      if (token) token->request_stop();
    }
    tasks_.clear();
  }

 private:
  struct Pool {
    std::mutex mu;
    // A plain condition: one that also watched a stop token would register
    // a callback on every wait and hand each wake through a mutex of its
    // own, a context switch more per request (the process's end wakes the
    // threads through this one instead, see work()).
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;  // threads waiting for a job
    bool closing = false;
    std::vector<std::uint64_t> finished;  // ids of ended tasks, not yet collected
    // The CPU clock of each thread that takes jobs, while it does.
    std::vector<clockid_t> clocks;
  };

  // A thread's CPU clock in its pool's list for as long as the thread
  // takes jobs. One that cannot be listed (memory ran out) is not counted.
  class ListedClock {
   public:
    explicit ListedClock(Pool& pool) : pool_(pool) {
      if (::pthread_getcpuclockid(::pthread_self(), &clock_) != 0) return;
      try {
        std::lock_guard guard(pool_.mu);
        pool_.clocks.push_back(clock_);
        listed_ = true;
      } catch (...) {
      }
    }
    ~ListedClock() {
      if (!listed_) return;
      std::lock_guard guard(pool_.mu);
      const auto it = std::find(pool_.clocks.begin(), pool_.clocks.end(), clock_);
      if (it != pool_.clocks.end()) pool_.clocks.erase(it);
    }
    ListedClock(const ListedClock&) = delete;
    ListedClock& operator=(const ListedClock&) = delete;

   private:
    Pool& pool_;
    clockid_t clock_{};
    bool listed_ = false;
  };

  // An idle thread also ends when the process's end asks it to.
  static void work(std::shared_ptr<Pool> pool, std::stop_token end) {
    const ListedClock listed(*pool);
    // Once for the thread's life, not per wait: the end's request wakes the
    // waits through the pool's own mutex, so none misses it.
    const std::stop_callback ended(end, [&pool] {
      { const std::lock_guard guard(pool->mu); }
      pool->wake.notify_all();
    });
    std::unique_lock lock(pool->mu);
    while (true) {
      ++pool->idle;
      pool->wake.wait(lock,
                      [&] { return !pool->jobs.empty() || pool->closing || end.stop_requested(); });
      --pool->idle;
      if (pool->jobs.empty() || end.stop_requested()) return;
      std::function<void()> job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  // The token of each task, when it has one.
  std::unordered_map<std::uint64_t, std::optional<std::stop_source>> tasks_;
  std::uint64_t next_id_ = 0;
  std::shared_ptr<base::Watched<std::size_t>> running_ =
      std::make_shared<base::Watched<std::size_t>>(0);
};

// The target of "request.cancel" and "agent.cancel": a string target_id, else "".
std::string cancel_target(const base::Request& request) {
  return base::string_param(request, "target_id").value_or("");
}

// The bytes of a line that are searched for its id when the line could not
// be read or routed.
constexpr std::size_t kIdSearchBytes = LineReader::kDroppedHeadBytes;

class Server {
 public:
  Server(const StdioOptions& options, StdioServices services)
      : options_(options), services_(std::move(services)) {}

  // Serves, then takes the stop; a write that failed at any time, the
  // stop's own last lines included, and a stop that abandoned a request
  // before its answer, end with status 1.
  StdioLeftovers run() {
    StdioLeftovers leftovers = serve();
    if (writer_failed_.load(std::memory_order_acquire) ||
        answers_dropped_.load(std::memory_order_acquire)) {
      leftovers.status = 1;
    }
    return leftovers;
  }

 private:
  StdioLeftovers serve() {
    StdioLeftovers leftovers;
    base::log::info(kLogTarget, "stdio starting",
                    {{"runtime", options_.runtime_name}, {"version", base::kVersion}});
    base::UniqueFd lock;
    if (options_.acquire_lock) {
      lock = acquire_stdio_lock(options_.lock_env_var, options_.lock_file_name);
    }
    if (options_.start_backup_gc) leftovers.backup_gc = tools::backup::spawn_gc_task();

    LineReader reader(services_.input_fd, services_.stop_fd, services_.line_memory);
    // Woken when the writer cannot go on; lives until the writer is joined.
    const base::UniqueFd halt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (halt.valid()) reader.also_stop_on(halt.get());
    auto channel = std::make_shared<chat::OutputChannel>();
    output_ = channel->sender();
    auto agents = std::make_shared<TokenTable>();
    auto requests = std::make_shared<TokenTable>();
    base::Watched<bool> writer_done(false);
    OutputWriter output_writer(
        *channel, services_.output_fd,
        services_.output_ops != nullptr ? *services_.output_ops : base::posix_file_ops(),
        [this, halt = halt.get()](std::string_view what) { writer_failed(what, halt); });
    // Made now, not at the stop: the stop takes no memory it may not get.
    auto progress = std::make_shared<base::OutputProgress>();
    output_writer.count_progress(progress);
    writer_ = &output_writer;
    std::shared_ptr<const PlainHandler> plain;
    std::optional<chat::ToolRpcBroker> broker;
    TaskSet tasks;
    std::jthread writer([channel, &output_writer, &writer_done] {
      output_writer.run();
      writer_done.set(true);
    });
    // From here on every way out of this function, an exception included,
    // takes the stop: a writer left waiting on an open channel would keep
    // the process (and its lock) alive for ever.
    chat::OutputChannel::Revoker plain_sender;
    const StopOnExit stop{*this,  *channel,     writer, writer_done, tasks,   plain,
                          broker, plain_sender, lock,   leftovers,   progress};

    chat::OutputSender handed = channel->sender();
    plain_sender = handed.revoker();
    plain = std::make_shared<const PlainHandler>(services_.make_plain(std::move(handed)));
    broker.emplace(channel->sender());

    while (true) {
      LineReader::Next next;
      try {
        next = reader.next();
      } catch (...) {
        // The reader keeps nothing it could go on from.
        give_up("reading a line", current_exception_text());
        leftovers.status = 1;
        break;
      }
      if (next.status == LineReader::Status::End) {
        base::log::info(kLogTarget, "stdin EOF \u2014 shutting down");
        break;
      }
      if (next.status == LineReader::Status::Error) {
        base::log::error(kLogTarget, "stdin read error: " + next.error + " \u2014 shutting down");
        break;
      }
      if (next.status == LineReader::Status::Stopped) {
        if (writer_failed_.load(std::memory_order_acquire)) {
          leftovers.status = 1;  // logged by writer_failed
          break;
        }
        base::log::info(kLogTarget, "stop requested \u2014 shutting down");
        break;
      }
      if (!handle_line(next, tasks, agents, requests, plain, *broker)) {
        leftovers.status = 1;
        break;
      }
    }
    return leftovers;
  }

  // The stop, in this order: requests still running get what is left of
  // the grace period; the server's own senders go; whatever still holds a
  // sender (a request still running, a chat's own threads, a copy of the
  // tool broker or of the permission prompts' sender) gets the rest of the
  // grace period; then the channel takes no more lines, whichever sender
  // they come through, and only after that are the requests still running
  // cancelled: nothing they send on their way out (a "tool.cancel", a late
  // answer) reaches the output. Child processes are ended, then the
  // background work that waited on them, the writer ends
  // once the queue is written, the lock goes.
  struct StopOnExit {
    Server& server;
    chat::OutputChannel& channel;
    std::jthread& writer;
    base::Watched<bool>& writer_done;
    TaskSet& tasks;
    std::shared_ptr<const PlainHandler>& plain;
    std::optional<chat::ToolRpcBroker>& broker;
    // The sender the plain handler was made with (its permission prompts').
    const chat::OutputChannel::Revoker& plain_sender;
    base::UniqueFd& lock;
    const StdioLeftovers& leftovers;
    const std::shared_ptr<base::OutputProgress>& progress;

    ~StopOnExit() {
      // The stop's own last bound, whatever a thread is stuck in.
      try {
        if (server.services_.stop_begun) {
          const bool failed = server.writer_failed_.load(std::memory_order_acquire);
          server.services_.stop_begun(failed ? 1 : leftovers.status, progress);
        }
      } catch (...) {
      }
      // Each step that can fail (a log line needs memory) is on its own, so
      // that the channel is closed and the writer joined whatever happens.
      const base::Clock& clock = *server.services_.clock;
      base::SteadyTime deadline = base::deadline_after(clock, server.services_.stop_grace);
      bool none_running = false;
      try {
        if (tasks.size() != 0) {
          base::log::info(kLogTarget, "waiting for " + std::to_string(tasks.size()) +
                                          " in-flight tasks to complete");
        }
      } catch (...) {
      }
      try {
        none_running =
            wait_while_progress(tasks, clock, server.services_.stop_grace, *progress, deadline);
      } catch (...) {
      }
      server.output_ = {};
      broker.reset();
      plain.reset();
      // With no request running, what still holds the plain handler is a
      // thread whose request was answered from outside it (held where its
      // cancel could not reach): nothing it sends is to reach the host.
      if (none_running) plain_sender.revoke();
      try {
        (void)writer_done.wait_until(clock, deadline, {}, [](bool done) { return done; });
      } catch (...) {
      }
      channel.close();
      // A request still running now can no longer answer: its answer is
      // dropped, and the end is not a success.
      if (const std::size_t left = tasks.running(); left != 0) {
        server.answers_dropped_.store(true, std::memory_order_release);
        progress->lost.store(true);
        try {
          base::log::warn(kLogTarget, "abandoning " + std::to_string(left) +
                                          " in-flight tasks that made no progress; their "
                                          "answers are lost");
        } catch (...) {
        }
      }
      tasks.abandon_running();
      // An abandoned request may not get to end its child before the process
      // exits, or may be blocked where its cancel is never seen.
      try {
        if (server.services_.end_children) server.services_.end_children();
      } catch (...) {
      }
      try {
        if (server.services_.end_background) server.services_.end_background();
      } catch (...) {
      }
      // A cancelled chat stores what its finished turns and its cancelled
      // tool calls did on its way out; the process must not end under it.
      try {
        tasks.wait_all(clock, base::deadline_after(clock, server.services_.close_grace));
      } catch (...) {
      }
      writer.join();
      lock.reset();
    }
  };

  // The running requests' share of their grace that their threads must
  // spend computing for the grace to start again (see wait_while_progress).
  static constexpr int kBusyShare = 10;

  // Waits for the running requests for as long as they make progress: the
  // first period ends at `deadline`, and each period of `grace` in which a
  // request ended, the output took bytes, or the request threads computed
  // for a tenth of it (kBusyShare) is followed by another; the first period
  // without any ends the wait. A thread stuck in the kernel, or waiting on
  // a peer, computes nothing. Each period with progress is counted in
  // `progress.work`, which the process's last bound looks at. True once no
  // request runs; `deadline` is left at the end of the last period. Takes
  // no memory, thread or descriptor.
  static bool wait_while_progress(TaskSet& tasks, const base::Clock& clock, base::Duration grace,
                                  base::OutputProgress& progress, base::SteadyTime& deadline) {
    std::size_t running = tasks.running();
    std::uint64_t written = progress.written.load();
    std::chrono::nanoseconds computed = tasks.cpu_time();
    while (!tasks.wait_all(clock, deadline)) {
      if (grace <= base::Duration::zero()) return false;
      const std::size_t running_now = tasks.running();
      const std::uint64_t written_now = progress.written.load();
      const std::chrono::nanoseconds computed_now = tasks.cpu_time();
      const bool moved = running_now < running || written_now != written ||
                         computed_now - computed >= grace / kBusyShare;
      if (!moved) return false;
      running = running_now;
      written = written_now;
      computed = computed_now;
      progress.work.fetch_add(1);
      deadline = base::deadline_after(clock, grace);
    }
    return true;
  }

  // Logs that the server cannot go on; the stop follows.
  static void give_up(std::string_view while_doing, std::string_view reason) noexcept {
    try {
      std::string text = "stdio server failed while ";
      text += while_doing;
      text += ": ";
      text += reason;
      text += " \u2014 shutting down";
      base::log::error(kLogTarget, text);
    } catch (...) {
    }
  }

  // Lines were lost on the writer's thread: some request may never get its
  // answer, so the server takes its stop (children ended, lock released)
  // and ends with status 1, instead of leaving the host waiting.
  void writer_failed(std::string_view what, int halt) noexcept {
    give_up("writing output", what);
    writer_failed_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (halt >= 0) static_cast<void>(::write(halt, &one, sizeof one));
  }

  // Routes one line read whole, or answers one that was dropped. An
  // exception while routing answers the line's id (when it has one) with
  // -3 "internal error: {reason}", unless the request was already handed
  // to its task. False when not even that answer could be given: the
  // server cannot go on.
  bool handle_line(LineReader::Next& next, TaskSet& tasks,
                   const std::shared_ptr<TokenTable>& agents,
                   const std::shared_ptr<TokenTable>& requests,
                   const std::shared_ptr<const PlainHandler>& plain,
                   const chat::ToolRpcBroker& broker) {
    std::string reason;
    std::optional<std::string> id;
    if (next.status == LineReader::Status::Dropped) {
      reason = std::move(next.error);
    } else {
      Routing routing;
      try {
        route(next.line, routing, tasks, agents, requests, plain, broker);
        return true;
      } catch (...) {
        if (routing.handed_over) return true;  // its task answers it
        reason = current_exception_text();
        id = std::move(routing.id);
      }
    }
    try {
      if (!id) id = base::request_id_in_head(std::string_view(next.line).substr(0, kIdSearchBytes));
    } catch (...) {
    }
    // The memory the line holds may be what ran out.
    std::string().swap(next.line);
    try {
      base::log::error(kLogTarget, "request line failed", {{"error", reason}});
      queue(base::Response::err(id, base::kErrorFailed, "internal error: " + reason));
      return true;
    } catch (...) {
      give_up("answering a line that failed", current_exception_text());
      return false;
    }
  }

  // Control answers and immediate requests: written at once when the
  // output is idle, else queued; either way before the next line is read.
  void queue(base::Response response) {
    writer_->write_now(answer_line(std::move(response), services_.answer_memory), output_);
  }

  // How far route() got with a line, for the answer to an exception.
  struct Routing {
    std::optional<std::string> id;  // once the line is read as a request
    bool handed_over = false;       // once its task has it
  };

  void route(const std::string& text, Routing& routing, TaskSet& tasks,
             const std::shared_ptr<TokenTable>& agents_shared,
             const std::shared_ptr<TokenTable>& requests_shared,
             const std::shared_ptr<const PlainHandler>& plain, const chat::ToolRpcBroker& broker) {
    TokenTable& agents = *agents_shared;
    TokenTable& requests = *requests_shared;
    const std::string_view trimmed = base::trim_unicode(text);
    if (trimmed.empty()) return;
    auto read = base::read_request(trimmed);
    if (!read) {
      queue(base::Response::err(std::nullopt, base::kErrorInvalidRequest,
                                "invalid JSON: " + read.error()));
      return;
    }
    base::Request request = std::move(read).value();
    routing.id = request.id;
    if (base::log::enabled(base::log::Level::Debug, kLogTarget)) {
      base::log::debug(kLogTarget, "request received",
                       {{"method", request.method}, {"id", request.id.value_or("null")}});
    }
    tasks.collect();

    const std::string& method = request.method;
    if (method == "request.cancel") {
      const std::string target = cancel_target(request);
      if (requests.cancel(target) || agents.cancel(target)) {
        queue(base::Response::ok(request.id, "cancelled"));
      } else {
        queue(base::Response::err(request.id, base::kErrorInvalidRequest,
                                  "no active request with id: " + target));
      }
      return;
    }
    if (method == "agent.cancel") {
      const std::string target = cancel_target(request);
      if (agents.cancel(target)) {
        queue(base::Response::ok(request.id, "cancelled"));
      } else {
        queue(base::Response::err(request.id, base::kErrorInvalidRequest,
                                  "no active agent with id: " + target));
      }
      return;
    }
    if (method == "tool.update") {
      queue(chat::handle_tool_update(request, broker));
      return;
    }
    if (method == "tool.respond") {
      queue(chat::handle_tool_respond(request, broker));
      return;
    }

    const std::optional<std::string> id = request.id;
    const RuntimeProfile profile = options_.profile;
    if (is_immediate_method(method)) {
      // Answered here: a request thread would only add two hand-offs.
      answer_here(std::move(request), *plain);
      return;
    }
    chat::OutputSender sender = output_;
    if (is_streaming_method(method)) {
      std::stop_source token;
      const std::string key = id.value_or("");
      auto body = [request = std::move(request), sender, table = agents_shared, key, token,
                   broker = chat::ToolRpcBroker(broker), profile,
                   agent = services_.agent](const TaskEnd&) mutable {
        // The token goes before the final answer is queued, as a plain
        // request's does: a cancel sent once the answer was read finds none.
        const chat::BeforeAnswer answering = [&] {
          if (!key.empty()) table->remove(key, token);
        };
        if (!profile.allows_method(request.method)) {
          answering();
          sender.send(
              base::Response::err(request.id, base::kErrorUnknownMethod,
                                  "method is not allowed in cloud profile: " + request.method)
                  .to_line());
        } else {
          try {
            // A failure to store is told in the request's own lines.
            static_cast<void>(
                agent(request, sender, token.get_token(), broker, profile, answering));
          } catch (...) {
            // In the form of a chat's own refusals.
            const base::Response failure = failure_of_current_exception(request.id);
            answering();
            chat::send_error_response(sender, request.id, failure.error->code,
                                      failure.error->message);
          }
        }
        // A handler that answered without calling it.
        answering();
      };
      start(tasks, routing, std::move(body), token, id, key.empty() ? nullptr : &agents, key);
      return;
    }

    std::optional<std::stop_source> token;
    if (is_cancellable_method(method)) token.emplace();
    auto body = [request = std::move(request), sender, table = requests_shared, id, token, profile,
                 plain, most = services_.answer_memory](const TaskEnd& ended) mutable {
      if (!token) {
        sender.send(answer_line(
            answer_plain(*plain, std::move(request), profile, std::nullopt, nullptr), most));
        return;
      }
      // Answered once: by the handler, or by its cancel from the thread
      // that cancels while the handler is held where the cancel cannot
      // reach (the task then counts as ended: the stop does not wait for it).
      AnswerOnce answer([&](base::Response response) {
        // Before the answer is queued, so a cancel sent after reading it finds nothing.
        if (id) table->remove(*id, *token);
        sender.send(answer_line(std::move(response), most));
        // Sent once, by whichever answers: a thread still held after its
        // answer keeps the output open no longer, and no longer counts.
        sender = chat::OutputSender{};
        ended();
      });
      answer.answer(answer_plain(*plain, std::move(request), profile, token->get_token(), &answer));
    };
    start(tasks, routing, std::move(body), token, id, token && id ? &requests : nullptr,
          id.value_or(""));
  }

  // Answers a plain request that needs no thread as its task would; a
  // handler that throws is answered with the error. Such a request holds no
  // table entry, so it leaves a running request's entry under the same id
  // alone.
  void answer_here(base::Request request, const PlainHandler& plain) {
    queue(answer_plain(plain, std::move(request), options_.profile, std::nullopt, nullptr));
  }

  // Puts the request's token in `register_in` under `key` (when given) and
  // starts its thread; when that fails or throws, takes the entry back and
  // answers -3, or lets the exception go on.
  void start(TaskSet& tasks, Routing& routing, std::function<void(const TaskEnd&)> body,
             std::optional<std::stop_source> token, const std::optional<std::string>& id,
             TokenTable* register_in, const std::string& key) {
    if (register_in) register_in->put(key, *token);
    base::Result<void> started;
    try {
      started = tasks.start(std::move(body), token);
    } catch (...) {
      if (register_in) register_in->remove(key, *token);
      throw;
    }
    if (started) {
      routing.handed_over = true;
      return;
    }
    if (register_in) register_in->remove(key, *token);
    queue(base::Response::err(id, base::kErrorFailed,
                              "cannot start request task: " + started.error()));
  }

  const StdioOptions& options_;
  StdioServices services_;
  chat::OutputSender output_;
  OutputWriter* writer_ = nullptr;  // lives in run()
  std::atomic<bool> writer_failed_{false};
  // The stop abandoned requests that had not answered.
  std::atomic<bool> answers_dropped_{false};
};

}  // namespace

StdioLeftovers run_stdio_with_options(const StdioOptions& options, StdioServices services) {
  return Server(options, std::move(services)).run();
}

}  // namespace tessaron::core::stdio
