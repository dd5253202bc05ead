#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "core/permission/broker.h"
#include "core/stdio/server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tools/tool.h"

namespace tessaron::core::stdio {
namespace stdio_server_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Blocks until `token` is stopped or `limit` passes; true when stopped.
bool wait_for_stop(std::stop_token token, std::chrono::milliseconds limit = 5s) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, token, limit, [] { return false; }), token.stop_requested();
}

// The server on a thread of its own, fed and read through pipes.
class Harness {
 public:
  explicit Harness(StdioServices services, StdioOptions options = {}) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    in_read_.reset(in[0]);
    in_write_.reset(in[1]);
    out_read_.reset(out[0]);
    out_write_.reset(out[1]);
    options.acquire_lock = false;
    options.start_backup_gc = false;
    services.input_fd = in_read_.get();
    services.output_fd = out_write_.get();
    options_ = options;
    server_ = std::jthread([this, services = std::move(services)]() mutable {
      status_ = run_stdio_with_options(options_, std::move(services)).status;
      out_write_.reset();  // the reader sees the end
      returned_ = true;
    });
  }
  ~Harness() {
    in_write_.reset();
    if (server_.joinable()) server_.join();
  }

  void send(std::string_view text) {
    ASSERT_EQ(::write(in_write_.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void close_input() { in_write_.reset(); }

  // The next output line, or "" when none comes within `limit`.
  std::string line(std::chrono::milliseconds limit = 5s) {
    while (true) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::read(out_read_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Every line until the server ends (the input must be closed).
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    for (std::string l = line(); !l.empty(); l = line()) lines.push_back(l);
    server_.join();
    return lines;
  }

  bool returned() const { return returned_; }
  int status() const { return status_; }

 private:
  StdioOptions options_;
  base::UniqueFd in_read_, in_write_, out_read_, out_write_;
  std::string pending_;
  std::atomic<bool> returned_{false};
  std::atomic<int> status_{-1};
  std::jthread server_;
};

using Lines = std::multiset<std::string>;

Lines two_lines(Harness& server) { return {server.line(), server.line()}; }

// Plain requests: "ping" answers at once; cancellable "tool.execute" waits
// for its token and then answers "stopped" (with params {"hold":…} it waits
// for `release()` instead and answers "held"); "slow" (not cancellable)
// waits for `release()`. The handlers own what they wait on: a request the
// server abandons may still wait, and wake, after the test has returned.
struct Handlers {
  std::shared_ptr<std::latch> released = std::make_shared<std::latch>(1);
  std::chrono::milliseconds limit = 5s;  // how long "tool.execute" waits for a cancel

  void release() { released->count_down(); }

  StdioServices services() {
    StdioServices s;
    s.make_plain = [released = released, limit = limit](chat::OutputSender) -> PlainHandler {
      return [released, limit](base::Request request, RuntimeProfile,
                               std::optional<std::stop_token> cancel, AnswerOnce*) {
        if (request.method == "ping") return base::Response::ok(request.id, "pong");
        if (request.method == "tool.execute") {
          EXPECT_TRUE(cancel.has_value());
          if (request.params && request.params->contains("hold")) {
            released->wait();
            return base::Response::ok(request.id, "held");
          }
          return base::Response::ok(request.id, wait_for_stop(*cancel, limit) ? "stopped" : "ran");
        }
        if (request.method == "slow") {
          EXPECT_FALSE(cancel.has_value());
          released->wait();
          return base::Response::ok(request.id, "slow done");
        }
        return base::Response::err(request.id, -1, "unknown method: " + request.method);
      };
    };
    s.agent = [](const base::Request& request, const chat::OutputSender& output,
                 std::stop_token cancel, const chat::ToolRpcBroker&, RuntimeProfile,
                 const chat::BeforeAnswer&) -> chat::AgentOutcome {
      output.send(
          json{{"event", "started"}, {"id", request.id ? json(*request.id) : json()}}.dump());
      const bool stopped = wait_for_stop(cancel);
      output.send(json{{"event", stopped ? "aborted" : "done"},
                       {"id", request.id ? json(*request.id) : json()}}
                      .dump());
      return {};
    };
    return s;
  }
};

TEST(StdioServer, ControlRepliesAndRefusals) {
  Handlers handlers;
  Harness server(handlers.services());
  server.send(
      "\n"
      "   \t \n"
      "{}\n"
      "\xEF\xBB\xBF{\"id\":\"b\",\"method\":\"ping\"}\n"
      "{\"id\":\"1\",\"method\":\"request.cancel\"}\n"
      "{\"id\":\"2\",\"method\":\"request.cancel\",\"params\":{\"target_id\":7}}\n"
      "{\"id\":\"3\",\"method\":\"agent.cancel\",\"params\":{\"target_id\":\"x\"}}\n"
      "{\"id\":\"4\",\"method\":\"tool.update\",\"params\":null}\n"
      "{\"id\":\"5\",\"method\":\"tool.respond\",\"params\":{\"request_id\":\"r\",\"result\":"
      "{\"content\":[],\"is_error\":false}}}\n"
      "{\"id\":\"6\",\"method\":\"tool.update\",\"params\":{\"request_id\":3}}\n"
      "{\"id\":\"7\",\"method\":\"ping\"}\r\n"
      "  {\"method\":\"ping\"}  ");
  server.close_input();
  const std::vector<std::string> lines = server.rest();
  ASSERT_EQ(lines.size(), 10u) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      lines[0].rfind(
          R"({"id":null,"error":{"code":-2,"message":"invalid JSON: missing field `method`)", 0),
      0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"id":null,"error":{"code":-2,"message":"invalid JSON: )", 0), 0u)
      << "a byte-order mark is not white space: " << lines[1];
  const std::vector<std::string> control(lines.begin() + 2, lines.begin() + 8);
  EXPECT_EQ(control,
            (std::vector<std::string>{
                R"({"id":"1","error":{"code":-2,"message":"no active request with id: "}})",
                R"({"id":"2","error":{"code":-2,"message":"no active request with id: "}})",
                R"({"id":"3","error":{"code":-2,"message":"no active agent with id: x"}})",
                R"({"id":"4","error":{"code":-2,"message":"missing params"}})",
                R"({"id":"5","error":{"code":-2,"message":"unknown tool RPC request: r"}})",
                R"({"id":"6","error":{"code":-2,"message":"invalid tool.update params"}})",
            }));
  // Pings are answered like control methods, before the next line is read.
  const std::vector<std::string> rest(lines.begin() + 8, lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"id":"7","result":"pong"})",
                                            R"({"id":null,"result":"pong"})"}));
}

TEST(StdioServer, CancelReachesARunningRequestAndAnswersComeAsTheyFinish) {
  Handlers handlers;
  Harness server(handlers.services());
  server.send("{\"id\":\"1\",\"method\":\"tool.execute\"}\n{\"id\":\"2\",\"method\":\"ping\"}\n");
  EXPECT_EQ(server.line(), R"({"id":"2","result":"pong"})") << "the later ping finishes first";
  server.send(R"({"id":"3","method":"request.cancel","params":{"target_id":"1"}})"
              "\n");
  // The token is cancelled before the reply is queued: either may come first.
  EXPECT_EQ(two_lines(server),
            (Lines{R"({"id":"3","result":"cancelled"})", R"({"id":"1","result":"stopped"})"}));
  // The answer is out, so its entry is gone.
  server.send(R"({"id":"4","method":"request.cancel","params":{"target_id":"1"}})"
              "\n");
  EXPECT_EQ(server.line(),
            R"({"id":"4","error":{"code":-2,"message":"no active request with id: 1"}})");
}

// A request held where its cancel cannot reach (a lookup on a mount that
// never answers) answers its cancel through its one answer: at once, from
// outside its thread; its own later answer is dropped, other requests are
// answered meanwhile, and the stop does not wait for its thread.
TEST(StdioServer, ACancelAnswersARequestWhoseThreadIsHeld) {
  struct Held {
    std::shared_ptr<std::latch> entered = std::make_shared<std::latch>(1);
    std::shared_ptr<std::latch> released = std::make_shared<std::latch>(1);
  };
  const std::map<std::string, Held> held{{"a", {}}, {"b", {}}};
  Handlers handlers;
  StdioServices services = handlers.services();
  // The handler keeps the sender it was made with, as the permission
  // prompts' does.
  services.make_plain = [held](chat::OutputSender output) -> PlainHandler {
    return [held, output](base::Request request, RuntimeProfile,
                          std::optional<std::stop_token> cancel, AnswerOnce* answer) {
      EXPECT_FALSE(output.revoked());
      if (request.method == "ping") return base::Response::ok(request.id, "pong");
      const Held& step = held.at(*request.id);
      EXPECT_TRUE(cancel && answer);
      const std::optional<std::string> id = request.id;
      const std::optional<int> done = answer->run_answering_cancel<int>(
          *cancel, [id] { return base::Response::ok(id, "cancelled"); },
          [&step] {
            step.entered->count_down();
            step.released->wait();  // heeds no cancel
            return 1;
          });
      return base::Response::ok(id, done ? "ran" : "late");
    };
  };
  // Far longer than the test may take: a stop that waited for a held thread
  // would not end.
  services.stop_grace = std::chrono::hours(1);
  Harness server(std::move(services));
  // Whatever the outcome, nothing stays held once the test ends.
  struct ReleaseAll {
    const std::map<std::string, Held>& held;
    ~ReleaseAll() {
      for (const auto& [id, step] : held) {
        if (!step.released->try_wait()) step.released->count_down();
      }
    }
  } release_all{held};
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    server.send(json{{"id", id}, {"method", "tool.execute"}}.dump() + "\n");
    // On a thread of its own, though "a" holds one.
    ASSERT_TRUE(test::eventually([&] { return held.at(id).entered->try_wait(); }));
    server.send(
        json{{"id", "c"}, {"method", "request.cancel"}, {"params", {{"target_id", id}}}}.dump() +
        "\n");
    const std::string cancelled = json{{"id", id}, {"result", "cancelled"}}.dump();
    EXPECT_EQ(two_lines(server), (Lines{R"({"id":"c","result":"cancelled"})", cancelled}));
    // Answered: its entry is gone, though its thread is still held.
    server.send(
        json{{"id", "c"}, {"method", "request.cancel"}, {"params", {{"target_id", id}}}}.dump() +
        "\n{\"id\":\"p\",\"method\":\"ping\"}\n");
    EXPECT_EQ(server.line(),
              R"({"id":"c","error":{"code":-2,"message":"no active request with id: )" +
                  std::string(id) + "\"}}");
    EXPECT_EQ(server.line(), R"({"id":"p","result":"pong"})");
  }
  // "a" ends and its late answer is dropped; "b" stays held through the stop.
  held.at("a").released->count_down();
  server.close_input();
  EXPECT_TRUE(test::eventually([&] { return server.returned(); }));
  held.at("b").released->count_down();
  EXPECT_EQ(server.rest(), std::vector<std::string>{});
}

TEST(StdioServer, CancellingStreamingRequests) {
  Handlers handlers;
  Harness server(handlers.services());
  server.send("{\"id\":\"a\",\"method\":\"agent.chat\"}\n");
  EXPECT_EQ(server.line(), R"({"event":"started","id":"a"})");
  server.send(R"({"id":"c1","method":"request.cancel","params":{"target_id":"a"}})"
              "\n");
  EXPECT_EQ(two_lines(server),
            (Lines{R"({"id":"c1","result":"cancelled"})", R"({"event":"aborted","id":"a"})"}))
      << "request.cancel also searches the streaming table";

  server.send("{\"id\":\"b\",\"method\":\"agent.start\"}\n");
  EXPECT_EQ(server.line(), R"({"event":"started","id":"b"})");
  server.send(R"({"id":"c2","method":"agent.cancel","params":{"target_id":"b"}})"
              "\n");
  EXPECT_EQ(two_lines(server),
            (Lines{R"({"id":"c2","result":"cancelled"})", R"({"event":"aborted","id":"b"})"}));

  server.send("{\"id\":\"p\",\"method\":\"tool.execute\"}\n");
  server.send(R"({"id":"c3","method":"agent.cancel","params":{"target_id":"p"}})"
              "\n");
  EXPECT_EQ(server.line(),
            R"({"id":"c3","error":{"code":-2,"message":"no active agent with id: p"}})");
  server.send(R"({"id":"c4","method":"request.cancel","params":{"target_id":"p"}})"
              "\n");
  EXPECT_EQ(two_lines(server),
            (Lines{R"({"id":"c4","result":"cancelled"})", R"({"id":"p","result":"stopped"})"}));
}

// A chat that has sent its final answer is no longer running for a
// cancel, although its thread has not yet returned (held here after its
// "done" until the cancels were answered), as a plain request whose answer
// was queued.
TEST(StdioServer, AChatThatHasAnsweredIsNoLongerCancellable) {
  auto held = std::make_shared<std::latch>(1);
  Handlers handlers;
  StdioServices services = handlers.services();
  services.agent = [held](const base::Request& request, const chat::OutputSender& output,
                          std::stop_token, const chat::ToolRpcBroker&, RuntimeProfile,
                          const chat::BeforeAnswer& answering) -> chat::AgentOutcome {
    answering();
    output.send(json{{"event", "done"}, {"id", *request.id}}.dump());
    held->wait();
    return {};
  };
  Harness server(std::move(services));
  server.send("{\"id\":\"a\",\"method\":\"agent.chat\"}\n");
  EXPECT_EQ(server.line(), R"({"event":"done","id":"a"})");
  server.send(R"({"id":"c1","method":"request.cancel","params":{"target_id":"a"}})"
              "\n"
              R"({"id":"c2","method":"agent.cancel","params":{"target_id":"a"}})"
              "\n");
  EXPECT_EQ(server.line(),
            R"({"id":"c1","error":{"code":-2,"message":"no active request with id: a"}})");
  EXPECT_EQ(server.line(),
            R"({"id":"c2","error":{"code":-2,"message":"no active agent with id: a"}})");
  held->count_down();
}

TEST(StdioServer, TwoRequestsWithOneId) {
  Handlers handlers;
  Harness server(handlers.services());
  // The second registration replaces the first without cancelling it, and
  // the first, ending later, leaves the second's entry in place. The ping is
  // answered after the second is routed, so the first ends after that.
  server.send(
      "{\"id\":\"d\",\"method\":\"tool.execute\",\"params\":{\"hold\":true}}\n"
      "{\"id\":\"d\",\"method\":\"tool.execute\"}\n{\"id\":\"d\",\"method\":\"ping\"}\n");
  EXPECT_EQ(server.line(), R"({"id":"d","result":"pong"})")
      << "a request that registered nothing leaves the entry under its id";
  handlers.release();
  EXPECT_EQ(server.line(), R"({"id":"d","result":"held"})");
  server.send(R"({"id":"c","method":"request.cancel","params":{"target_id":"d"}})"
              "\n");
  EXPECT_EQ(two_lines(server),
            (Lines{R"({"id":"c","result":"cancelled"})", R"({"id":"d","result":"stopped"})"}));
}

TEST(StdioServer, InvalidUtf8StopsReading) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  Handlers handlers;
  Harness server(handlers.services());
  server.send("{\"id\":\"1\",\"method\":\"ping\"}\n\xff\n{\"id\":\"2\",\"method\":\"ping\"}\n");
  const std::vector<std::string> lines = server.rest();
  EXPECT_EQ(lines, std::vector<std::string>{R"({"id":"1","result":"pong"})"});
  std::vector<std::string> messages;
  for (const auto& l : sink->lines_of(kLogTarget)) messages.push_back(l.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "stdin read error: stream did not contain valid UTF-8 \u2014 shutting down"),
            messages.end())
      << ::testing::PrintToString(messages);
}

TEST(StdioServer, LogLinesOfAStartAndAStop) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  Handlers handlers;
  {
    Harness server(handlers.services());
    server.send("{\"id\":\"1\",\"method\":\"ping\"}\n");
    EXPECT_EQ(server.line(), R"({"id":"1","result":"pong"})");
    // Routing the next line collects the finished request, so the stop finds
    // nothing running.
    server.send("{\"id\":\"2\",\"method\":\"agent.cancel\"}\n");
    EXPECT_NE(server.line(), "");
    server.close_input();
    (void)server.rest();
  }
  const auto lines = sink->lines_of(kLogTarget);
  ASSERT_EQ(lines.size(), 4u) << [&] {
    std::string all;
    for (const auto& l : lines) all += l.message + "\n";
    return all;
  }();
  EXPECT_EQ(lines[0].message, "stdio starting");
  EXPECT_EQ(lines[0].fields, (base::log::Fields{{"runtime", "tessaron"}, {"version", "0.2.1"}}));
  EXPECT_EQ(lines[1].level, base::log::Level::Debug);
  EXPECT_EQ(lines[1].message, "request received");
  EXPECT_EQ(lines[1].fields, (base::log::Fields{{"method", "ping"}, {"id", "1"}}));
  EXPECT_EQ(lines[2].message, "request received");
  EXPECT_EQ(lines[3].message, "stdin EOF \u2014 shutting down") << "idle: no waiting line";
}

TEST(StdioServer, PingAndVersionAreAnsweredBeforeTheNextLineIsRead) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  Handlers handlers;
  StdioServices services = handlers.services();
  std::atomic<int> throws{0};
  services.make_plain = [&, inner = services.make_plain](chat::OutputSender output) {
    return [&, plain = inner(std::move(output))](base::Request request, RuntimeProfile profile,
                                                 std::optional<std::stop_token> cancel,
                                                 AnswerOnce* answer) {
      EXPECT_FALSE(cancel.has_value());
      if (request.method == "version" && request.id == "boom") {
        ++throws;
        throw std::runtime_error("boom");
      }
      if (request.method == "version") return base::Response::ok(request.id, "v");
      return plain(std::move(request), profile, std::move(cancel), answer);
    };
  };
  Harness server(std::move(services));
  // Each answer is queued before the next line is read, so they keep the
  // input order; a handler that throws is answered with its error and stops
  // nothing.
  server.send(
      "{\"id\":\"1\",\"method\":\"ping\"}\n{\"id\":\"boom\",\"method\":\"version\"}\n"
      "{\"id\":\"2\",\"method\":\"version\"}\n{\"id\":\"3\",\"method\":\"ping\"}\n");
  server.close_input();
  EXPECT_EQ(server.rest(),
            (std::vector<std::string>{
                R"({"id":"1","result":"pong"})",
                R"({"id":"boom","error":{"code":-3,"message":"internal error: boom"}})",
                R"({"id":"2","result":"v"})", R"({"id":"3","result":"pong"})"}));
  EXPECT_EQ(throws, 1);
  // They ran as no request task: nothing is left to wait for at the stop.
  for (const auto& l : sink->lines_of(kLogTarget)) {
    EXPECT_EQ(l.message.find("waiting for"), std::string::npos) << l.message;
  }
}

// A request whose handler throws on its own thread (memory ran out, say) is
// answered with the error: the host waits for one answer per id.
TEST(StdioServer, AHandlerThatThrowsOnItsThreadIsAnsweredWithTheError) {
  Handlers handlers;
  StdioServices services = handlers.services();
  services.make_plain = [](chat::OutputSender) -> PlainHandler {
    return [](base::Request request, RuntimeProfile, std::optional<std::stop_token>,
              AnswerOnce*) -> base::Response {
      if (request.method == "ping") return base::Response::ok(request.id, "pong");
      if (request.method == "skills.get") throw std::bad_alloc();
      throw std::runtime_error("no " + request.method);
    };
  };
  services.agent = [](const base::Request&, const chat::OutputSender& output, std::stop_token,
                      const chat::ToolRpcBroker&, RuntimeProfile,
                      const chat::BeforeAnswer&) -> chat::AgentOutcome {
    output.send(R"({"event":"started"})");
    throw std::bad_alloc();
  };
  struct Case {
    const char* line;
    Lines expected;
  };
  const Case cases[] = {
      {R"({"id":"a","method":"skills.get"})",
       {R"({"id":"a","error":{"code":-3,"message":"internal error: std::bad_alloc"}})"}},
      {R"({"id":"b","method":"tool.execute"})",
       {R"({"id":"b","error":{"code":-3,"message":"internal error: no tool.execute"}})"}},
      {R"({"id":"c","method":"agent.chat"})",
       {R"({"event":"started"})",
        R"({"error":{"code":-3,"message":"internal error: std::bad_alloc"},"id":"c"})"}},
  };
  Harness server(std::move(services));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    server.send(std::string(c.line) + "\n");
    Lines got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.insert(server.line());
    EXPECT_EQ(got, c.expected);
  }
  // The server goes on answering.
  server.send("{\"id\":\"d\",\"method\":\"ping\"}\n");
  server.close_input();
  EXPECT_EQ(server.rest(), std::vector<std::string>{R"({"id":"d","result":"pong"})"});
}

// A line that memory cannot hold is answered under its id, when the id
// shows in the part that was held, and reading goes on.
TEST(StdioServer, ALineThatCannotBeHeldIsAnsweredAndReadingGoesOn) {
  Handlers handlers;
  StdioServices services = handlers.services();
  services.line_memory = 64 * 1024;
  const std::string filler(200 * 1024, 'A');
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"the id before the filler",
       R"({"id":"big","method":"session.list","params":{"x":")" + filler + "\"}}",
       R"({"id":"big","error":{"code":-3,"message":"internal error: std::bad_alloc"}})"},
      {"the id after the filler",
       R"({"params":{"x":")" + filler + R"("},"id":"late","method":"m"})",
       R"({"id":null,"error":{"code":-3,"message":"internal error: std::bad_alloc"}})"},
      {"a line that fits", R"({"id":"p","method":"ping"})", R"({"id":"p","result":"pong"})"},
  };
  Harness server(std::move(services));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.send(c.line + "\n");
    EXPECT_EQ(server.line(), c.expected);
  }
  server.close_input();
  EXPECT_TRUE(server.rest().empty());
  EXPECT_TRUE(server.returned());
}

// Routing a line throws before its request reaches its thread (memory runs
// out while the request is copied): the line is answered under its id, its
// token does not stay behind, and the next line is read.
TEST(StdioServer, AnExceptionWhileRoutingIsAnsweredUnderTheLinesId) {
  // An agent handler whose copy fails while `fail` is set.
  struct FailingCopy {
    std::shared_ptr<std::atomic<bool>> fail;
    FailingCopy(std::shared_ptr<std::atomic<bool>> f) : fail(std::move(f)) {}
    FailingCopy(const FailingCopy& other) : fail(other.fail) {
      if (*fail) throw std::bad_alloc();
    }
    auto operator()(const base::Request& request, const chat::OutputSender& output, std::stop_token,
                    const chat::ToolRpcBroker&, RuntimeProfile, const chat::BeforeAnswer&) const
        -> chat::AgentOutcome {
      output.send(json{{"event", "ran"}, {"id", *request.id}}.dump());
      return {};
    }
  };
  auto fail = std::make_shared<std::atomic<bool>>(false);
  Handlers handlers;
  StdioServices services = handlers.services();
  services.agent = FailingCopy(fail);
  Harness server(std::move(services));
  *fail = true;
  server.send(R"({"id":"c","method":"agent.chat"})"
              "\n");
  EXPECT_EQ(server.line(),
            R"({"id":"c","error":{"code":-3,"message":"internal error: std::bad_alloc"}})");
  server.send(R"({"id":"x","method":"agent.cancel","params":{"target_id":"c"}})"
              "\n");
  EXPECT_EQ(server.line(),
            R"({"id":"x","error":{"code":-2,"message":"no active agent with id: c"}})");
  *fail = false;
  server.send(R"({"id":"d","method":"agent.chat"})"
              "\n");
  EXPECT_EQ(server.line(), R"({"event":"ran","id":"d"})");
  server.close_input();
  EXPECT_TRUE(server.rest().empty());
}

// An answer whose line memory cannot hold (a stored message of 100 MiB) is
// let go, and its id is answered with the error instead, whether a request
// thread or the reading thread answers; the server goes on.
TEST(StdioServer, AnAnswerMemoryCannotHoldIsAnsweredUnderItsId) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  Handlers handlers;
  StdioServices services = handlers.services();
  services.answer_memory = 4 * 1024;
  services.make_plain = [](chat::OutputSender) -> PlainHandler {
    return [](base::Request request, RuntimeProfile, std::optional<std::stop_token>, AnswerOnce*) {
      if (request.method == "ping") return base::Response::ok(request.id, "pong");
      return base::Response::ok(request.id, std::string(8 * 1024, 'm'));
    };
  };
  struct Row {
    const char* name;
    const char* line;
    const char* answer;
  };
  const Row rows[] = {
      {"a request thread's answer", R"({"id":"load","method":"session.load"})",
       R"({"id":"load","error":{"code":-3,"message":"internal error: std::bad_alloc"}})"},
      {"the reading thread's answer", R"({"id":"v","method":"version"})",
       R"({"id":"v","error":{"code":-3,"message":"internal error: std::bad_alloc"}})"},
      {"an answer that fits", R"({"id":"p","method":"ping"})", R"({"id":"p","result":"pong"})"},
  };
  Harness server(std::move(services));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.send(std::string(row.line) + "\n");
    EXPECT_EQ(server.line(), row.answer);
  }
  server.close_input();
  EXPECT_TRUE(server.rest().empty());
  EXPECT_EQ(server.status(), 0);
  std::size_t logged = 0;
  for (const auto& l : sink->lines_of(kLogTarget)) logged += l.message == "answer line failed";
  EXPECT_EQ(logged, 2u);
}

// A failure on the writer's thread (memory runs out while it writes, or a
// write fails: a full disk, a host that closed its end) loses lines some
// request waits for: the server logs it once, takes its stop, child
// processes ended, and ends with status 1, so the host sees the output end.
TEST(StdioServer, AFailureOnTheWritersThreadTakesTheStop) {
  struct FailingOps final : base::FileOps {
    explicit FailingOps(int error) : error(error) {}
    ssize_t write(int fd, const void* data, std::size_t size) override {
      if (std::string_view(static_cast<const char*>(data), size).find("boom") !=
          std::string_view::npos) {
        if (error == 0) throw std::bad_alloc();
        errno = error;
        return -1;
      }
      return base::FileOps::write(fd, data, size);
    }
    int error;  // 0: throws
  };
  // The writer may outlive a failed test's scope.
  static FailingOps throwing(0), full(ENOSPC), closed(EPIPE);
  struct Row {
    const char* name;
    FailingOps* ops;
    const char* reason;
  };
  const Row rows[] = {{"memory runs out", &throwing, "std::bad_alloc"},
                      {"the disk is full", &full, "No space left on device"},
                      {"the host closed its end", &closed, "Broken pipe"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    Handlers handlers;
    StdioServices services = handlers.services();
    services.output_ops = row.ops;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    services.end_children = [ended] { *ended = true; };
    Harness server(std::move(services));
    server.send(R"({"id":"boom","method":"session.list"})"
                "\n");
    EXPECT_TRUE(server.rest().empty());
    EXPECT_TRUE(server.returned());
    EXPECT_EQ(server.status(), 1);
    EXPECT_TRUE(*ended);
    int logged = 0;
    for (const auto& l : sink->lines_of(kLogTarget)) {
      logged += l.message == std::string("stdio server failed while writing output: ") +
                                 row.reason + " \u2014 shutting down";
    }
    EXPECT_EQ(logged, 1);
  }
}

// The stop runs however the server ends, an exception included: the writer
// is not left waiting on an open channel (which kept the process and its
// lock alive), and child processes are ended.
TEST(StdioServer, TheStopRunsWhenTheServerThrows) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  base::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  Handlers handlers;
  StdioServices services = handlers.services();
  services.input_fd = in_read.get();
  services.output_fd = out_write.get();
  services.make_plain = [](chat::OutputSender) -> PlainHandler {
    throw std::runtime_error("no handler");
  };
  auto ended = std::make_shared<std::atomic<bool>>(false);
  services.end_children = [ended] { *ended = true; };
  StdioOptions options;
  options.acquire_lock = false;
  options.start_backup_gc = false;
  // On a thread of its own, so that a server that never returns fails the
  // test instead of hanging it.
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = outcome->get_future();
  std::thread([outcome, options, services = std::move(services)]() mutable {
    try {
      (void)run_stdio_with_options(options, std::move(services));
      outcome->set_value("returned");
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  }).detach();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the server never ended";
  EXPECT_EQ(done.get(), "no handler");
  EXPECT_TRUE(*ended);
}

TEST(StdioServer, LinesStayWholeAndInOrderWhileRequestThreadsWrite) {
  constexpr int kEvents = 3000;
  constexpr int kPings = 1000;
  Handlers handlers;
  StdioServices services = handlers.services();
  services.agent = [](const base::Request&, const chat::OutputSender& output, std::stop_token,
                      const chat::ToolRpcBroker&, RuntimeProfile,
                      const chat::BeforeAnswer&) -> chat::AgentOutcome {
    for (int i = 0; i < kEvents; ++i) output.send(json{{"event", i}}.dump());
    return {};
  };
  Harness server(std::move(services));
  std::string input = "{\"id\":\"a\",\"method\":\"agent.chat\"}\n";
  for (int i = 0; i < kPings; ++i) {
    input += "{\"id\":\"" + std::to_string(i) + "\",\"method\":\"ping\"}\n";
  }
  std::jthread feeder([&server, input] { server.send(input); });
  int next_event = 0;
  int next_pong = 0;
  for (int n = 0; n < kEvents + kPings; ++n) {
    const std::string line = server.line();
    const json value = json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "a line split or joined: " << line;
    if (value.contains("event")) {
      ASSERT_EQ(value["event"], next_event++) << line;
    } else {
      ASSERT_EQ(value, (json{{"id", std::to_string(next_pong++)}, {"result", "pong"}}));
    }
  }
}

TEST(StdioServer, ReadingGoesOnWhileTheHostDoesNotReadTheOutput) {
  // Far more answers than the output pipe holds, written while nothing
  // reads them: the server must still read every request.
  constexpr int kPings = 20000;
  Handlers handlers;
  Harness server(handlers.services());
  std::string input;
  for (int i = 0; i < kPings; ++i) {
    input += "{\"id\":\"" + std::to_string(i) + "\",\"method\":\"ping\"}\n";
  }
  std::promise<void> written;
  std::jthread feeder([&server, &written, input] {
    server.send(input);
    written.set_value();
  });
  // Generous: the input is read in far less on any machine, or never. On a
  // failure the output is still read below, which lets everything end.
  EXPECT_EQ(written.get_future().wait_for(60s), std::future_status::ready)
      << "the server stopped reading while its output was full";
  for (int i = 0; i < kPings; ++i) {
    ASSERT_EQ(server.line(), "{\"id\":\"" + std::to_string(i) + "\",\"result\":\"pong\"}");
  }
}

// Answers written at once go to pipes (the harness above), sockets and
// plain files alike; a file takes no writes that refuse to wait, so there
// every line goes through the writer thread.
TEST(StdioServer, AnswersReachSocketsAndFiles) {
  const std::string input =
      "{\"id\":\"1\",\"method\":\"ping\"}\n{\"id\":\"2\",\"method\":\"agent.cancel\"}\n"
      "{\"id\":\"4\",\"method\":\"version\"}\n{\"id\":\"3\",\"method\":\"slow\"}\n";
  const std::string expected =
      "{\"id\":\"1\",\"result\":\"pong\"}\n"
      "{\"id\":\"2\",\"error\":{\"code\":-2,\"message\":\"no active agent with id: \"}}\n"
      "{\"id\":\"4\",\"error\":{\"code\":-1,\"message\":\"unknown method: version\"}}\n"
      "{\"id\":\"3\",\"result\":\"slow done\"}\n";
  const test::TempDir dir;
  for (const bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "file");
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    base::UniqueFd in_read(in[0]);
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    base::UniqueFd out_write;
    base::UniqueFd out_read;
    const std::string file = (dir.path() / "out").string();
    if (socket) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      out_write.reset(pair[0]);
      out_read.reset(pair[1]);
    } else {
      out_write.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      ASSERT_TRUE(out_write.valid());
    }
    Handlers handlers;
    handlers.release();  // "slow" answers at once, from its thread
    StdioServices services = handlers.services();
    services.input_fd = in_read.get();
    services.output_fd = out_write.get();
    StdioOptions options;
    options.acquire_lock = false;
    options.start_backup_gc = false;
    (void)run_stdio_with_options(options, std::move(services));
    out_write.reset();
    std::string output;
    if (socket) {
      char buf[4096];
      for (ssize_t n; (n = ::read(out_read.get(), buf, sizeof buf)) > 0;) output.append(buf, n);
    } else {
      std::ifstream stream(file);
      output.assign(std::istreambuf_iterator<char>(stream), {});
    }
    EXPECT_EQ(output, expected);
  }
}

TEST(StdioServer, StopWaitsForRunningRequests) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  Handlers handlers;
  Harness server(handlers.services());
  server.send("{\"id\":\"s\",\"method\":\"slow\"}\n");
  server.close_input();
  std::this_thread::sleep_for(100ms);
  handlers.release();
  EXPECT_EQ(server.rest(), std::vector<std::string>{R"({"id":"s","result":"slow done"})"});
  std::vector<std::string> messages;
  for (const auto& l : sink->lines_of(kLogTarget)) messages.push_back(l.message);
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "waiting for 1 in-flight tasks to complete"),
      messages.end());
}

TEST(StdioServer, StopIsBoundedWhenWorkNeverEnds) {
  base::FakeClock clock;
  clock.set_auto_advance(true);
  Handlers handlers;
  std::latch let_go(1);
  std::jthread holder;
  StdioServices services = handlers.services();
  services.clock = &clock;
  // A request that never ends, and a chat's own thread that keeps a sender
  // beyond its request.
  services.agent = [&](const base::Request&, const chat::OutputSender& output, std::stop_token,
                       const chat::ToolRpcBroker&, RuntimeProfile,
                       const chat::BeforeAnswer&) -> chat::AgentOutcome {
    holder = std::jthread([output, &let_go] {
      let_go.wait();
      EXPECT_FALSE(output.send(R"({"event":"too late"})"));
    });
    // Only now: once the test sees this line it may end, and `holder` with it.
    output.send(R"({"event":"first"})");
    return {};
  };
  Harness server(std::move(services));
  server.send("{\"id\":\"s\",\"method\":\"slow\"}\n{\"id\":\"a\",\"method\":\"agent.chat\"}\n");
  EXPECT_EQ(server.line(), R"({"event":"first"})");
  server.close_input();
  EXPECT_TRUE(server.rest().empty());
  EXPECT_TRUE(server.returned());
  handlers.release();
  let_go.count_down();
}

// Requests that each wait for their own gate ("gated", params {"gate":N}),
// then answer `answer_bytes` of text; the gates are the handlers' own, so a
// request the server abandons may still wait after the test returns.
struct GatedRequests {
  explicit GatedRequests(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) gates.push_back(std::make_shared<std::latch>(1));
  }
  std::vector<std::shared_ptr<std::latch>> gates;
  std::size_t answer_bytes = 10;

  StdioServices services(base::FakeClock& clock) {
    StdioServices s;
    s.make_plain = [gates = gates, bytes = answer_bytes](chat::OutputSender) -> PlainHandler {
      return [gates, bytes](base::Request request, RuntimeProfile, std::optional<std::stop_token>,
                            AnswerOnce*) {
        const auto gate = request.params->at("gate").get<std::size_t>();
        gates.at(gate)->wait();
        return base::Response::ok(request.id, std::string(bytes, 'x'));
      };
    };
    s.agent = [](const base::Request&, const chat::OutputSender&, std::stop_token,
                 const chat::ToolRpcBroker&, RuntimeProfile,
                 const chat::BeforeAnswer&) -> chat::AgentOutcome { return {}; };
    s.clock = &clock;
    s.close_grace = 0ms;
    return s;
  }
  static std::string request(std::size_t gate) {
    return json{{"id", "g" + std::to_string(gate)},
                {"method", "gated"},
                {"params", {{"gate", gate}}}}
               .dump() +
           "\n";
  }
  static std::string answer(std::size_t gate, std::size_t bytes) {
    return base::Response::ok("g" + std::to_string(gate), std::string(bytes, 'x')).to_line();
  }
};

// What the stop's progress looks like to the process's last bound.
struct SeenProgress {
  std::promise<std::shared_ptr<const base::OutputProgress>> given;
  std::shared_ptr<const base::OutputProgress> progress;
  void hook(StdioServices& s) {
    s.stop_begun = [this](int, std::shared_ptr<const base::OutputProgress> p) {
      given.set_value(std::move(p));
    };
  }
  const base::OutputProgress& get() {
    if (!progress) progress = given.get_future().get();
    return *progress;
  }
};

// Ends one period of the stop's wait for running requests: lets the
// period pass and, where the stop saw progress in it, waits until it
// waits again (the `work` it counts is then `periods`).
void end_period(base::FakeClock& clock, base::Duration grace, SeenProgress& seen,
                std::uint64_t periods) {
  clock.advance(grace);
  ASSERT_TRUE(test::eventually([&] { return seen.get().work.load() == periods; }));
  ASSERT_TRUE(clock.await_blocked_waits(1));
}

// The stop waits for running requests for as long as they make progress:
// each grace in which one ended (its answer written) is followed by
// another, however many graces that takes; the first grace in which none
// ends abandons those still running, and their lost answers make the end a
// failure (status 1).
TEST(StdioServer, TheStopWaitsForRequestsWhileTheyEnd) {
  base::FakeClock clock;
  GatedRequests gated(4);
  SeenProgress seen;
  StdioServices services = gated.services(clock);
  seen.hook(services);
  const base::Duration grace = services.stop_grace;
  Harness server(std::move(services));
  for (std::size_t i = 0; i < 4; ++i) server.send(GatedRequests::request(i));
  server.close_input();
  ASSERT_TRUE(clock.await_blocked_waits(1));  // the stop waits for the four
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    gated.gates[i]->count_down();
    const std::string line = server.line(30s);
    ASSERT_EQ(line, GatedRequests::answer(i, gated.answer_bytes));
    written += line.size() + 1;
    ASSERT_TRUE(test::eventually([&] { return seen.get().written.load() == written; }));
    end_period(clock, grace, seen, i + 1);
  }
  // A grace in which the last one does nothing: it is abandoned. (One more
  // may pass first where the third's thread counted its end only then.)
  EXPECT_TRUE(test::eventually([&] {
    clock.advance(grace);
    return server.returned();
  }));
  EXPECT_EQ(server.rest(), std::vector<std::string>{});
  EXPECT_EQ(server.status(), 1);
  EXPECT_TRUE(seen.get().lost.load());
  gated.gates[3]->count_down();
}

// A request that computes (its thread uses CPU) is making its answer: a
// grace in which the request threads computed a tenth of it is followed by
// another; one in which they only wait is not. The CPU used is measured,
// not timed, so the machine's speed decides nothing.
TEST(StdioServer, TheStopWaitsForRequestsThatCompute) {
  struct Row {
    const char* name;
    bool computes;
    std::uint64_t periods_with_progress;
  };
  const Row rows[] = {{"computes for a tenth of the grace, then waits", true, 1},
                      {"only waits", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::FakeClock clock;
    SeenProgress seen;
    auto computed = std::make_shared<std::atomic<bool>>(false);
    auto start = std::make_shared<std::latch>(1);  // once the stop waits
    auto gate = std::make_shared<std::latch>(1);   // never opened before the end
    StdioServices services;
    services.stop_grace = 100ms;  // the threads must compute 10 ms in a period
    services.close_grace = 0ms;
    services.clock = &clock;
    services.make_plain = [computed, start, gate, computes = row.computes](chat::OutputSender) {
      return PlainHandler([computed, start, gate, computes](base::Request request, RuntimeProfile,
                                                            std::optional<std::stop_token>,
                                                            AnswerOnce*) {
        start->wait();
        if (computes) {
          // 50 ms of this thread's own CPU time, however long that takes.
          const auto thread_cpu = [] {
            timespec used{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
            return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
          };
          const auto begun = thread_cpu();
          while (thread_cpu() - begun < 50ms) {
          }
        }
        computed->store(true);
        gate->wait();
        return base::Response::ok(request.id, "done");
      });
    };
    services.agent = [](const base::Request&, const chat::OutputSender&, std::stop_token,
                        const chat::ToolRpcBroker&, RuntimeProfile,
                        const chat::BeforeAnswer&) -> chat::AgentOutcome { return {}; };
    seen.hook(services);
    {
      Harness server(std::move(services));
      server.send("{\"id\":\"c\",\"method\":\"compute\"}\n");
      server.close_input();
      ASSERT_TRUE(clock.await_blocked_waits(1));  // the stop has looked and waits
      start->count_down();
      ASSERT_TRUE(test::eventually([&] { return computed->load(); }));
      if (row.periods_with_progress != 0) {
        end_period(clock, 100ms, seen, row.periods_with_progress);
      }
      // Then a period in which it only waits: it is abandoned.
      clock.advance(100ms);
      EXPECT_EQ(server.rest(), std::vector<std::string>{});
      EXPECT_EQ(server.status(), 1);
      EXPECT_EQ(seen.get().work.load(), row.periods_with_progress);
    }
    gate->count_down();
  }
}

// An output the host reads a step at a time: each write takes at most
// `step` bytes, once the test lets the host read (`read_step`), and passes
// them on; `read_freely` lets every later write through whole.
class SteppedOutput final : public base::FileOps {
 public:
  explicit SteppedOutput(std::size_t step) : step_(step) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return steps_ > 0 || free_; });
    const bool whole = free_;
    if (!free_) --steps_;
    lock.unlock();
    return base::FileOps::write(fd, data, whole ? size : std::min(size, step_));
  }
  void read_step() {
    std::lock_guard lock(mu_);
    ++steps_;
    cv_.notify_all();
  }
  void read_freely() {
    std::lock_guard lock(mu_);
    free_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t step_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t steps_ = 0;
  bool free_ = false;
};

// A host reads a long answer a step at a time while another request still
// runs: every grace in which the host took a step is progress, within the
// one long line as well, so the running request is not abandoned; once it
// answers, the host has every byte of both and the status is 0.
TEST(StdioServer, AHostReadingALongLineSlowlyKeepsTheStopWaiting) {
  base::FakeClock clock;
  GatedRequests gated(2);
  gated.answer_bytes = 8 * 1024;
  SeenProgress seen;
  constexpr std::size_t kStep = 1024;
  SteppedOutput output(kStep);
  StdioServices services = gated.services(clock);
  services.output_ops = &output;
  seen.hook(services);
  const base::Duration grace = services.stop_grace;
  Harness server(std::move(services));
  server.send(GatedRequests::request(0) + GatedRequests::request(1));
  gated.gates[0]->count_down();  // answered at once; gate 1 still shut
  server.close_input();
  ASSERT_TRUE(clock.await_blocked_waits(1));
  const std::string long_line = GatedRequests::answer(0, gated.answer_bytes) + "\n";
  std::uint64_t periods = 0;
  for (std::size_t taken = 0; taken < long_line.size(); taken += kStep) {
    output.read_step();
    const std::uint64_t now_taken = std::min(taken + kStep, long_line.size());
    ASSERT_TRUE(test::eventually([&] { return seen.get().written.load() == now_taken; }));
    end_period(clock, grace, seen, ++periods);
  }
  EXPECT_EQ(server.line(30s) + "\n", long_line);
  gated.gates[1]->count_down();
  output.read_freely();
  EXPECT_EQ(server.rest(), std::vector<std::string>{GatedRequests::answer(1, gated.answer_bytes)});
  EXPECT_EQ(server.status(), 0);
  EXPECT_FALSE(seen.get().lost.load());
}

// Then the background work that waited on those children ends, once each.
TEST(StdioServer, TheStopEndsChildProcessesOnceItHasAbandonedTheRequests) {
  struct Case {
    const char* name;
    bool running;  // a chat is still running at the end of input
  };
  const Case cases[] = {{"a request still running", true}, {"nothing running", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    clock.set_auto_advance(true);  // the grace passes at once
    Handlers handlers;
    std::mutex mu;
    std::optional<std::stop_token> chat;  // under mu
    std::vector<std::string> ended;       // under mu
    bool chat_cancelled_before = false;   // under mu
    StdioServices services = handlers.services();
    services.clock = &clock;
    services.agent = [&](const base::Request&, const chat::OutputSender& output,
                         std::stop_token cancel, const chat::ToolRpcBroker&, RuntimeProfile,
                         const chat::BeforeAnswer&) -> chat::AgentOutcome {
      {
        std::lock_guard lock(mu);
        chat = cancel;
      }
      output.send(R"({"event":"started"})");
      wait_for_stop(cancel, 60s);
      return {};
    };
    services.end_children = [&] {
      std::lock_guard lock(mu);
      ended.emplace_back("children");
      chat_cancelled_before = chat && chat->stop_requested();
    };
    services.end_background = [&] {
      std::lock_guard lock(mu);
      ended.emplace_back("background");
    };
    {
      Harness server(std::move(services));
      if (c.running) {
        server.send("{\"id\":\"a\",\"method\":\"agent.chat\"}\n");
        EXPECT_EQ(server.line(), R"({"event":"started"})");
      }
      server.close_input();
      EXPECT_TRUE(server.rest().empty());
      EXPECT_TRUE(server.returned());
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, (std::vector<std::string>{"children", "background"}));
    EXPECT_EQ(chat_cancelled_before, c.running);
  }
}

// A chat cancelled by the stop stores its turn on its way out: the server
// returns only once it has (within close_grace), though its lines are
// dropped.
TEST(StdioServer, TheStopLetsACancelledChatStoreItsTurn) {
  Handlers handlers;
  std::atomic<bool> stored{false};
  StdioServices services = handlers.services();
  services.stop_grace = 0ms;
  services.close_grace = 60s;  // bounds the test only; the chat ends long before
  services.agent = [&](const base::Request&, const chat::OutputSender& output,
                       std::stop_token cancel, const chat::ToolRpcBroker&, RuntimeProfile,
                       const chat::BeforeAnswer&) -> chat::AgentOutcome {
    output.send(R"({"event":"started"})");
    EXPECT_TRUE(wait_for_stop(cancel, 60s));
    // The store's write, slower than the rest of the stop.
    std::this_thread::sleep_for(200ms);
    stored = true;
    EXPECT_FALSE(output.send(R"({"event":"done"})"));
    return {};
  };
  Harness server(std::move(services));
  server.send("{\"id\":\"a\",\"method\":\"agent.chat\"}\n");
  EXPECT_EQ(server.line(), R"({"event":"started"})");
  server.close_input();
  EXPECT_TRUE(server.rest().empty());
  EXPECT_TRUE(server.returned());
  EXPECT_TRUE(stored);
}

// What a request is doing when the grace runs out.
enum class Waiting { ClientTool, PermissionPrompt, RunningTool };

// One request left waiting at the stop, and what it does once the stop
// cancels it: it ends its wait and sends a line through each sender it
// holds. The cancel (a stop callback, run by the stop itself) holds the stop
// until that is done, so every such line is either refused or written
// before the server returns; no thread timing decides which.
class AbandonedRequest {
 public:
  explicit AbandonedRequest(Waiting waiting) : waiting_(waiting) {
    server_clock_.set_auto_advance(true);  // the grace passes at once
  }

  StdioServices services() {
    StdioServices s;
    s.clock = &server_clock_;
    s.make_plain = [this](chat::OutputSender output) -> PlainHandler {
      prompts_ = std::make_shared<permission::PermissionBroker>(output, prompt_clock_);
      startup_sender_ = std::move(output);
      return [this](base::Request request, RuntimeProfile, std::optional<std::stop_token> cancel,
                    AnswerOnce*) {
        if (!cancel) return base::Response::err(request.id, -1, "not cancellable");
        if (waiting_ == Waiting::PermissionPrompt) {
          // The prompt is not cancellable: it ends when its own limit runs
          // out, which the cancel brings forward to now.
          std::stop_callback relay(*cancel, [this] {
            prompt_clock_.advance(permission::kPermissionTimeout + 1s);
            settled_.wait();
          });
          const permission::PermissionAnswer answer = prompts_->request_permission(
              "write", json{{"path", "a.txt"}}, "writes a file", "s1", std::nullopt, false, true);
          late_sent_ += startup_sender_.send(R"({"event":"after the prompt"})");
          settled_.count_down();
          return base::Response::ok(
              request.id, answer.decision == permission::Decision::Allow ? "allowed" : "denied");
        }
        // The tool waits on a token of its own that the request's cancels.
        std::stop_source tool;
        std::stop_callback relay(*cancel, [this, &tool] {
          tool.request_stop();
          settled_.wait();
        });
        running_.count_down();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, tool.get_token(), [] { return false; });
        late_sent_ += startup_sender_.send(R"({"event":"after the tool"})");
        settled_.count_down();
        return base::Response::ok(request.id, "stopped");
      };
    };
    s.agent = [this](const base::Request& request, const chat::OutputSender& output,
                     std::stop_token cancel, const chat::ToolRpcBroker& broker, RuntimeProfile,
                     const chat::BeforeAnswer&) -> chat::AgentOutcome {
      // The call has a token of its own that the chat's cancels, as a turn's
      // calls have.
      std::stop_source call;
      std::stop_callback relay(cancel, [this, &call] {
        call.request_stop();
        settled_.wait();
      });
      tools::ToolContext context;
      context.cancel = call.get_token();
      const tools::ToolResult result =
          broker.request(request.id, "lookup", json::object(), context);
      cancelled_call_ = result == tools::ToolResult::error("Tool execution cancelled");
      late_sent_ += output.send(R"({"event":"after the call"})");
      late_sent_ += startup_sender_.send(R"({"event":"after the call"})");
      settled_.count_down();
      return {};
    };
    return s;
  }

  // The request's line.
  std::string request() const {
    switch (waiting_) {
      case Waiting::ClientTool:
        return R"({"id":"q1","method":"agent.chat"})";
      case Waiting::PermissionPrompt:
        return R"({"id":"p1","method":"tool.execute"})";
      case Waiting::RunningTool:
        return R"({"id":"t1","method":"tool.execute"})";
    }
    return "";
  }

  // Reads what the request writes before it waits and returns once it waits.
  void await_waiting(Harness& server) {
    switch (waiting_) {
      case Waiting::ClientTool:
        EXPECT_EQ(server.line(),
                  R"({"data":{"name":"lookup","params":{},"request_id":"toolrpc-1"},)"
                  R"("event":"tool.execute","id":"q1"})");
        return;
      case Waiting::PermissionPrompt:
        EXPECT_NE(server.line().find(R"("event":"permission_request")"), std::string::npos);
        EXPECT_TRUE(prompt_clock_.await_blocked_waits(1));
        return;
      case Waiting::RunningTool:
        running_.wait();
        return;
    }
  }

  // True once the stop cancelled the request and it reacted.
  bool settled() const { return settled_.try_wait(); }
  int late_sends_taken() const { return late_sent_; }
  bool client_call_cancelled() const { return cancelled_call_; }

 private:
  Waiting waiting_;
  base::FakeClock server_clock_;
  base::FakeClock prompt_clock_;  // the permission prompts' own limit
  std::shared_ptr<permission::PermissionBroker> prompts_;
  chat::OutputSender startup_sender_;  // the sender make_plain was given
  std::latch running_{1};
  std::latch settled_{1};
  std::atomic<int> late_sent_{0};
  std::atomic<bool> cancelled_call_{false};
};

TEST(StdioServer, NoLineFollowsTheGrace) {
  struct Case {
    const char* name;
    Waiting waiting;
  };
  const Case cases[] = {
      {"an unanswered client tool", Waiting::ClientTool},
      {"an unanswered permission prompt", Waiting::PermissionPrompt},
      {"a running tool", Waiting::RunningTool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbandonedRequest abandoned(c.waiting);
    {
      Harness server(abandoned.services());
      server.send(abandoned.request() + "\n");
      abandoned.await_waiting(server);
      server.close_input();
      // A "tool.cancel", a late answer, a line of the chat or of anything
      // holding a sender: none of it reaches the output.
      EXPECT_EQ(server.rest(), std::vector<std::string>{});
    }
    EXPECT_TRUE(abandoned.settled()) << "the stop cancels what is still running";
    EXPECT_EQ(abandoned.late_sends_taken(), 0);
    if (c.waiting == Waiting::ClientTool) {
      EXPECT_TRUE(abandoned.client_call_cancelled());
    }
  }
}

// A request thread waits idle for the next request on a plain condition;
// the end of a process that returns from main (a test program) still wakes
// it and waits for it, not for the ten minutes it allows.
TEST(StdioServerDeathTest, TheProcessEndEndsAnIdleRequestThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Handlers handlers;
        handlers.release();
        // Never destroyed: the process ends under it.
        auto* server = new Harness(handlers.services());
        server->send("{\"id\":\"1\",\"method\":\"slow\"}\n");
        const bool answered = server->line() == R"({"id":"1","result":"slow done"})";
        const auto began = std::chrono::steady_clock::now();
        base::BackgroundThreads::end_process(10min);
        const bool at_once = std::chrono::steady_clock::now() - began < 30s;
        std::_Exit(answered && at_once ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace stdio_server_test
}  // namespace tessaron::core::stdio
