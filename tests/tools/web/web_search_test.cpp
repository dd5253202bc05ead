/*
 * These tests run the web search tool against a loopback HTTP server and compare its plain-text
 * report or error string exactly where they can. Replies are queued on the server before a search;
 * the tool asks the HTML results page first and goes to the instant-answer endpoint only when that
 * page fails or yields nothing. The recorded requests then show which endpoints were contacted and
 * how the query was encoded. A fake clock drives the timeout test, and the report cap and
 * bot-challenge check are called directly.
 */
#include "tools/web/web_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::web {
namespace web_web_search_test {

using nlohmann::json;
using test::json_reply;
using test::LoopbackServer;
using test::Reply;

// Inserts href and title unescaped, so a caller must supply valid HTML, such as &amp; for an
// ampersand. The title is used twice, which is why expected reports show "About " plus the title
// as the snippet.
std::string result_link(std::string_view href, std::string_view title) {
  return "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" +
         std::string(href) + "\">" + std::string(title) +
         "</a></h2><a class=\"result__snippet\" href=\"x\">About " + std::string(title) +
         "</a></div>\n";
}

Reply page(std::string body, std::string type = "text/html; charset=UTF-8") {
  return {.headers = {{"Content-Type", std::move(type)}}, .pieces = {std::move(body)}};
}
// Points both endpoints at the local server, under different paths so requests can be told apart.
// The tool is given a raw clock pointer, so a fixture passing its own clock must outlive the tool.
struct Fixture {
  LoopbackServer server;
  base::FakeClock clock;
  WebSearchTool tool(const base::Clock* c = &base::real_clock()) {
    return WebSearchTool(WebSearchOptions{
        .clock = c, .html_endpoint = server.url("/html/"), .instant_endpoint = server.url("/")});
  }
};

ToolResult search(const WebSearchTool& tool, json args) {
  return tool.execute(args, ToolContext{});
}

TEST(WebSearchTest, InvalidQueries) {
  Fixture f;
  auto tool = f.tool();
  // Covers a missing key, a non-string value, a string blank after trimming (U+3000 is a non-ASCII
  // space) and arguments that are not an object. All give the same message.
  for (const json& args :
       {json::object(), json{{"query", 42}}, json{{"query", " \t\u3000"}}, json::array()}) {
    auto r = search(tool, args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), "WS_INVALID_PARAMS: Missing required parameter: query");
  }
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(WebSearchTest, ResultsPageHits) {
  Fixture f;
  auto tool = f.tool();
  f.server.push(page(
      "<html>" +
      result_link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2F&amp;rut=1", "Example") +
      result_link("https://two.test/", "Two") + "</html>"));
  auto r = search(tool, {{"query", "  two words "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r),
            "Provider: duckduckgo\nSource: html\nQuery: two words\nResults: 2\n"
            "\n1. Example\n   URL: https://example.org/\n   Snippet: About Example\n"
            "\n2. Two\n   URL: https://two.test/\n   Snippet: About Two\n");
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the instant-answer API is not asked
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/html/?q=two+words");
  EXPECT_EQ(reqs[0].header_values("user-agent"),
            std::vector<std::string>{"tessaron-tools/web-search"});
  EXPECT_TRUE(reqs[0].header_values("accept-encoding").empty());
}

TEST(WebSearchTest, FallbacksAndTheirNotes) {
  struct Row {
    Reply html;
    Reply instant;
    std::string expected;
    bool error;
  };
  const std::string header = "Provider: duckduckgo\nSource: instant_answer\nQuery: q\n";
  const std::string answer =
      R"({"RelatedTopics":[{"FirstURL":"https://i.test/","Text":"Inst - ant"}]})";
  // The instant answer's Text is split at " - " for the title, giving "Inst", while the snippet
  // keeps the whole string.
  const std::string one = "\n1. Inst\n   URL: https://i.test/\n   Snippet: Inst - ant\n";
  // In order: a challenge page, an HTTP error, an empty page, and an empty page followed by a
  // failing instant answer. The first three still succeed with a note giving the reason for the
  // switch; the last reports only the second backend's error.
  std::vector<Row> rows = {
      {page("<script src=\"/anomaly.js\"></script>"), json_reply(answer),
       header +
           "Results: 1\n\nNotes:\n- DDG HTML backend failed: DDG returned bot challenge page. "
           "Switched to Instant Answer backend.\n" +
           one,
       false},
      {{.status = 503, .pieces = {"busy"}},
       json_reply(answer),
       header +
           "Results: 1\n\nNotes:\n- DDG HTML backend failed: DDG HTML returned HTTP 503. "
           "Switched to Instant Answer backend.\n" +
           one,
       false},
      {page("<p>nothing</p>"), json_reply("{}"),
       header + "Results: 0\n\nNotes:\n- DDG HTML backend returned no results; switched to Instant "
                "Answer backend.\n\nNo results found.\n",
       false},
      {page("<p>nothing</p>"), json_reply("{}", 500),
       "WS_SEARCH_FAILED: Search failed: DDG Instant Answer returned HTTP 500", true},
  };
  for (auto& row : rows) {
    Fixture f;
    auto tool = f.tool();
    // Push order matters: the HTML request comes first and must receive the first reply.
    f.server.push(row.html);
    f.server.push(row.instant);
    auto r = search(tool, {{"query", "q"}});
    EXPECT_EQ(r.is_error, row.error);
    EXPECT_EQ(text_of(r), row.expected);
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/?q=q&format=json&no_html=1&skip_disambig=1");
  }
}

TEST(WebSearchTest, UnreadableInstantAnswerFailsTheSearch) {
  // A null list, a duplicated key and plain non-JSON text all count as decoding failures, not as
  // zero results. Only the prefix is compared, since the detail after it depends on the payload.
  for (const char* payload :
       {R"({"Results":null})", R"({"Heading":"a","Heading":"b"})", "not json"}) {
    Fixture f;
    auto tool = f.tool();
    f.server.push(page(""));
    f.server.push(json_reply(payload));
    auto r = search(tool, {{"query", "q"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(
        text_of(r).starts_with("WS_SEARCH_FAILED: Search failed: error decoding response body: "))
        << text_of(r);
  }
}

TEST(WebSearchTest, ResultsPageDecodedByItsCharsetLabel) {
  struct Row {
    const char* type;
    std::string title_bytes;
    const char* title;
  };
  // The latin1 label is decoded as windows-1252, so byte 0x80 becomes the euro sign, and quotes
  // around the label are accepted. An unknown label falls back to UTF-8, where the lone 0xe9 is
  // malformed and becomes U+FFFD.
  const Row rows[] = {
      {"text/html; charset=windows-1252", "caf\xe9", "caf\u00e9"},
      {"text/html; charset=\"latin1\"", "\x80", "\u20ac"},
      {"text/html; charset=euc-kr", "\x81\x41", "\uac02"},
      {"text/html; charset=no-such-label", "caf\xe9", "caf\ufffd"},
      {"text/html", "\xef\xbb\xbfx", "\ufeffx"},  // no byte-order-mark handling
  };
  for (const auto& row : rows) {
    Fixture f;
    auto tool = f.tool();
    f.server.push(page(result_link("https://t.test/", row.title_bytes), row.type));
    auto r = search(tool, {{"query", "q"}});
    EXPECT_NE(text_of(r).find(std::string("1. ") + row.title + "\n"), std::string::npos)
        << row.type << "\n"
        << text_of(r);
  }
}

TEST(WebSearchTest, MaxResultsBounds) {
  // Zero is raised to 1 and 25 lowered to 20, but a negative number, a string or null gives the
  // default of 5 instead of being clamped.
  const std::pair<json, std::size_t> rows[] = {
      {0, 1}, {25, 20}, {3, 3}, {5.0, 5}, {-3, 5}, {"7", 5}, {nullptr, 5},
  };
  // Supplies 25 hits, more than the upper bound, so the reported count is set by the limit and not
  // by the page.
  std::string body;
  for (int i = 0; i < 25; ++i) body += result_link("https://r.test/" + std::to_string(i), "R");
  for (const auto& [value, count] : rows) {
    Fixture f;
    auto tool = f.tool();
    f.server.push(page(body));
    auto r = search(tool, {{"query", "q"}, {"max_results", value}});
    EXPECT_NE(text_of(r).find("Results: " + std::to_string(count) + "\n"), std::string::npos)
        << value.dump();
  }
}

TEST(WebSearchTest, TimeoutCoversTheWholeSearchAndIsClamped) {
  // Values are clamped to 1000 through 120000 ms, and a non-number gives the default of 12000. The
  // error message shows the effective limit, not the requested one.
  const std::pair<json, std::string> rows[] = {
      {10, "1000"},
      {500000, "120000"},
      {"x", "12000"},
      {2500, "2500"},
  };
  for (const auto& [value, shown] : rows) {
    Fixture f;
    auto tool = f.tool(&f.clock);
    // The reply sends headers and part of the body, then stalls, so the limit has to cover reading
    // the body as well as connecting.
    f.server.push(
        {.headers = {{"Content-Type", "text/html"}}, .pieces = {"<p>"}, .end = Reply::End::kStall});
    std::atomic<bool> done{false};
    ToolResult result;
    // The search blocks, so it runs on its own thread while this one moves the clock. Waiting for
    // the request to arrive ensures the search is under way before time advances.
    std::jthread call([&] {
      result = search(tool, {{"query", "q"}, {"timeout_ms", value}});
      done = true;
    });
    while (f.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Just short of the limit nothing happens.
    f.clock.advance(std::chrono::milliseconds(std::stoll(shown) - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    while (!done) {
      f.clock.advance(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joining before reading result ensures the worker has finished writing it.
    call.join();
    EXPECT_EQ(text_of(result), "WS_TIMEOUT: Search timed out after " + shown + "ms");
  }
}

TEST(WebSearchTest, CancelledContextIsNotConsulted) {
  Fixture f;
  auto tool = f.tool();
  f.server.push(page(result_link("https://t.test/", "T")));
  // Stop is requested before the call starts, yet the search must still succeed.
  std::stop_source cancelled;
  cancelled.request_stop();
  auto r =
      tool.execute({{"query", "q"}}, ToolContext{.cancel = cancelled.get_token(), .on_update = {}});
  EXPECT_FALSE(r.is_error) << text_of(r);
}

TEST(WebSearchTest, ReportCap) {
  std::string exact(51200, 'a');
  EXPECT_EQ(cap_search_report(exact), exact);
  std::string lines;
  while (lines.size() < 51201) lines += std::string(79, 'l') + "\n";
  lines.resize(51201);
  EXPECT_EQ(cap_search_report(lines),
            lines.substr(0, 51199) + "\n\n[Truncated: showing 49KB of full output]");
  // With no newline to fall back to, the full 51200 bytes are kept, shown as 50KB.
  std::string one_line(51201, 'b');
  EXPECT_EQ(cap_search_report(one_line),
            one_line.substr(0, 51200) + "\n\n[Truncated: showing 50KB of full output]");
  EXPECT_TRUE(contains_bot_challenge("<div class=\"anomaly-modal\">"));
  EXPECT_TRUE(contains_bot_challenge("Unfortunately, bots use DuckDuckGo too"));
  // Marker matching is case-sensitive.
  EXPECT_FALSE(contains_bot_challenge("ANOMALY.JS"));
}

TEST(WebSearchTest, Schema) {
  WebSearchTool tool;
  EXPECT_EQ(tool.name(), "web_search");
  EXPECT_EQ(tool.parameters()["required"], json::array({"query"}));
  EXPECT_EQ((*tool.prompt_guidelines())[0],
            "web_search returns a list of titles, URLs, and snippets \u2014 use it for discovery");
}

}  // namespace web_web_search_test
}  // namespace tessaron::tools::web
