// WeChat channel benchmarks. Ratios come from bench/compare.h (both sides in
// every iteration, alternately).
//
// BM_Weixin_PostVsBareCurl: one gateway post with a 1 KB answer over
// loopback HTTP (HttpWeixinTransport: headers, body, decoding, JSON reading)
// against a bare libcurl POST of the same body on a fresh easy handle.
// Figure: wall_ratio, bound 1.3.
//
// BM_Weixin_NormalizeInbound: normalize_inbound over the 1,000 messages of one
// long-poll answer against nlohmann::json::parse plus dump of that answer's
// text. Figure: cpu_ratio, bound 2.
//
// BM_Weixin_PollOnceMethod: "weixin.poll-once" on an answer of 1,000 messages,
// request line in (read_request, the handler) and response line out
// (to_line), against nlohmann::json::parse plus dump of the same two lines.
// Figure: cpu_ratio, bound 3.
//
// BM_Weixin_SimulateRuntimeScaling: "weixin.simulate-runtime" over 10,000
// answers against the same over their first 1,000. Figure: cpu_ratio, bound
// 11 (linear growth).
//
// BM_Memory_HostilePoll/<n>: one "weixin.poll-live-once" (the handler and its
// response line) against a loopback gateway whose answer is built to take
// memory out of proportion: 0, a 1 MiB cursor and 400 tiny messages (once
// 2.0 GiB and a 402 MiB line); 1, 8 MiB of tiny admitted messages (once 1.64
// GiB); 2, 4 MiB of refused elements "[0,0,...]" (once 651 MiB); 3, the
// largest answer the caps let through (a 64 KiB cursor, 1,000 messages of
// 16,000 bytes), whose events carry the cursor 1,002 times. Figures:
// peak_growth (heap bytes over the start, every thread; libcurl's own
// buffers not counted), answer_bytes, line_bytes. Bounds: for 0 to 2, which
// are refused, peak_growth <= 3 * answer_bytes + 32 MiB (the body, its text
// and a tree held to the value cap; measured 3.3 MiB, 39 MiB, 15 MiB); for
// 3, peak_growth <= 512 MiB, eight times the 64 MiB body cap (measured 333
// MiB, a 98 MiB line).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/protocol.h"
#include "compare.h"
#include "core/weixin/config.h"
#include "core/weixin/handler.h"
#include "core/weixin/http_transport.h"
#include "core/weixin/inbound.h"
#include "heap_counter.h"

namespace tessaron {
namespace weixin_bench {

using nlohmann::json;

// A loopback HTTP server that answers every request with the same JSON body
// (by default one of 1 KB) and closes the connection.
class AnswerServer {
 public:
  explicit AnswerServer(
      std::string body = json{{"ret", 0}, {"errcode", 0}, {"pad", std::string(1000, 'x')}}.dump())
      : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~AnswerServer() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(std::stop_token stop) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    while (!stop.stop_requested()) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string in;
      char buffer[8192];
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          std::size_t at = in.find("Content-Length: ");
          if (at == std::string::npos) at = in.find("content-length: ");
          std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          need = end + 4 + length;
        }
        if (in.size() >= need) break;
      }
      std::size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::string body_;
  std::jthread thread_;
};

std::size_t keep_bytes(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_Weixin_PostVsBareCurl(benchmark::State& state) {
  AnswerServer server;
  core::weixin::WeixinTransportRequest request{"ilink/bot/sendmessage", 15000, "token",
                                               json{{"msg", {{"to_user_id", "u"}}}}};
  core::weixin::HttpWeixinTransport transport(server.url());
  const std::string url = server.url() + "/ilink/bot/sendmessage";
  const std::string body = core::weixin::gateway_body(request.payload);
  bool ok = true;
  bench::compare(
      state,
      [&] {
        auto answer = transport.post(request, {});
        ok = ok && answer && answer->is_object();
        benchmark::DoNotOptimize(answer);
      },
      [&] {
        CURL* easy = curl_easy_init();
        std::string out;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_bytes);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        ok = ok && curl_easy_perform(easy) == CURLE_OK && !out.empty();
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        benchmark::DoNotOptimize(out);
      });
  if (!ok) state.SkipWithError("a post failed");
}
BENCHMARK(BM_Weixin_PostVsBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// One long-poll answer of `count` text messages, as the gateway writes it.
std::string poll_answer(int count) {
  json msgs = json::array();
  for (int i = 0; i < count; ++i) {
    msgs.push_back({{"from_user_id", "user" + std::to_string(i % 37) + "@im.wechat"},
                    {"to_user_id", "bot@im.bot"},
                    {"message_id", std::to_string(700000 + i)},
                    {"msg_type", 1},
                    {"context_token", "ctx-" + std::to_string(i)},
                    {"create_time_ms", 1700000000000 + i},
                    {"item_list",
                     {{{"type", 1},
                       {"text_item", {{"text", " message number " + std::to_string(i) + " "}}}}}}});
  }
  return json{{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", "cursor"}}.dump();
}

void BM_Weixin_NormalizeInbound(benchmark::State& state) {
  const std::string text = poll_answer(1000);
  const json answer = json::parse(text);
  const core::weixin::WeixinConfig config =
      core::weixin::normalize_config_value(json{{"accountId", "bot@im.bot"}});
  std::size_t admitted = 0;
  bench::compare(
      state,
      [&] {
        for (const json& message : answer["msgs"]) {
          auto envelope = core::weixin::normalize_inbound(message, config);
          admitted += envelope.allow ? 1 : 0;
          benchmark::DoNotOptimize(envelope);
        }
      },
      [&] {
        std::string again = json::parse(text).dump();
        benchmark::DoNotOptimize(again);
      },
      bench::NothingUntimed{});
  state.counters["admitted_per_answer"] =
      static_cast<double>(admitted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Weixin_NormalizeInbound)->Unit(benchmark::kMillisecond);

void BM_Weixin_PollOnceMethod(benchmark::State& state) {
  const std::string request_line =
      R"({"id":"1","method":"weixin.poll-once","params":{"config":{"accountId":"bot@im.bot"},)"
      R"("response":)" +
      poll_answer(1000) + "}}";
  const std::string response_line = [&] {
    auto request = base::read_request(request_line);
    return core::weixin::handle_weixin_request(*request).to_line();
  }();
  bool ok = response_line.find("emit_message") != std::string::npos;
  bench::compare(
      state,
      [&] {
        auto request = base::read_request(request_line);
        ok = ok && request.ok();
        std::string line = core::weixin::handle_weixin_request(*request).to_line();
        benchmark::DoNotOptimize(line);
      },
      [&] {
        std::string in = json::parse(request_line).dump();
        std::string out = json::parse(response_line).dump();
        benchmark::DoNotOptimize(in);
        benchmark::DoNotOptimize(out);
      });
  if (!ok) state.SkipWithError("poll-once failed");
}
BENCHMARK(BM_Weixin_PollOnceMethod)->Unit(benchmark::kMillisecond);

// `count` answers cycling through a good answer with one message, an idle
// answer, a retryable error and an expired session.
base::Request simulate_request(std::size_t count) {
  const json cycle[] = {
      json::parse(R"({"get_updates_buf":"c","msgs":[{"from_user_id":"u","item_list":)"
                  R"([{"type":1,"text_item":{"text":"hi"}}]}]})"),
      json::object(), json{{"ret", 1}}, json{{"errcode", -14}}};
  json responses = json::array();
  for (std::size_t i = 0; i < count; ++i) responses.push_back(cycle[i % 4]);
  return base::Request{.id = "1",
                       .method = "weixin.simulate-runtime",
                       .params = json{{"responses", std::move(responses)}}};
}

void BM_Weixin_SimulateRuntimeScaling(benchmark::State& state) {
  const base::Request large = simulate_request(10000);
  const base::Request small = simulate_request(1000);
  bool ok = true;
  bench::compare(
      state,
      [&] {
        auto response = core::weixin::handle_weixin_request(large);
        ok = ok && response.result.has_value();
        benchmark::DoNotOptimize(response);
      },
      [&] {
        auto response = core::weixin::handle_weixin_request(small);
        ok = ok && response.result.has_value();
        benchmark::DoNotOptimize(response);
      });
  if (!ok) state.SkipWithError("simulate-runtime failed");
}
BENCHMARK(BM_Weixin_SimulateRuntimeScaling)->Unit(benchmark::kMillisecond);

// `count` copies of `element` joined by commas.
std::string repeated(std::string_view element, std::size_t count) {
  std::string out;
  out.reserve((element.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out;
}

std::string hostile_answer(std::int64_t which) {
  switch (which) {
    case 0:
      return R"({"ret":0,"get_updates_buf":")" + std::string(1 << 20, 'C') + R"(","msgs":[)" +
             repeated(R"({"from_user_id":"a"})", 400) + "]}";
    case 1:
      return R"({"ret":0,"msgs":[)" + repeated(R"({"from_user_id":"a"})", (8 << 20) / 21) + "]}";
    case 2:
      return R"({"ret":0,"msgs":[)" + repeated("0", 2 << 20) + "]}";
    default: {
      const std::string message =
          R"({"from_user_id":"a","item_list":[{"type":1,"text_item":{"text":")" +
          std::string(15930, 't') + R"("}}]})";
      return R"({"ret":0,"get_updates_buf":")" + std::string(64 << 10, 'C') + R"(","msgs":[)" +
             repeated(message, 1000) + "]}";
    }
  }
}

void BM_Memory_HostilePoll(benchmark::State& state) {
  AnswerServer server(hostile_answer(state.range(0)));
  const std::size_t answer_bytes = hostile_answer(state.range(0)).size();
  const base::Request request{
      .id = "1",
      .method = "weixin.poll-live-once",
      .params = json{{"config", {{"baseUrl", server.url()}, {"token", "t"}}}}};
  std::size_t growth = 0;
  std::size_t line_bytes = 0;
  bool answered = true;
  for (auto _ : state) {
    const std::size_t before = bench::heap::restart_peak();
    {
      std::string line = core::weixin::handle_weixin_request(request).to_line();
      line_bytes = line.size();
      answered = answered && line.find("\"events\"") != std::string::npos;
      benchmark::DoNotOptimize(line);
    }
    growth = bench::heap::peak.load() - before;
  }
  state.counters["peak_growth"] = static_cast<double>(growth);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["line_bytes"] = static_cast<double>(line_bytes);
  if (!answered) state.SkipWithError("the poll did not answer a result");
}
BENCHMARK(BM_Memory_HostilePoll)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace weixin_bench
}  // namespace tessaron
BENCHMARK_MAIN();
