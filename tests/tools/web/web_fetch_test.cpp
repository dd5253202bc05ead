/*
 * Runs the web_fetch tool against a server on the loopback interface, and checks its address, size
 * and text helpers directly. Most cases build a Fixture, queue replies on its server, call
 * fetch(), and then compare the result text, the requests the server saw and the number of name
 * lookups. The fake resolver returns public addresses for the test hosts, which lets them pass the
 * address check, while the connect map leads the actual connection to the server. Replies have to
 * be queued before the fetch that uses them. Timeouts are tested with a fake clock moved by hand,
 * so no case waits for real minutes.
 */
#include "tools/web/web_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::web {
namespace web_web_fetch_test {

using nlohmann::json;
using test::LoopbackServer;
using test::Reply;

// Answers from a table; a host may have a queue of answers (one per lookup,
// the last repeated). Counts lookups per host.
class FakeResolver final : public HostResolver {
 public:
  using Answer = base::Result<std::vector<std::string>>;
  // Replaces the whole queue for the host but leaves its lookup count as it was. Pass at least one
  // answer, since resolve() takes the front without checking; a lookup that finds no addresses is
  // one answer holding an empty list.
  void set(const std::string& host, std::vector<Answer> answers) {
    std::lock_guard guard(mu_);
    answers_[host] = std::deque<Answer>(answers.begin(), answers.end());
  }
  int lookups(const std::string& host) const {
    std::lock_guard guard(mu_);
    auto it = counts_.find(host);
    return it == counts_.end() ? 0 : it->second;
  }
  // The count goes up before the table is searched, so lookups of unknown names are counted too.
  Answer resolve(const std::string& host, std::uint16_t) const override {
    std::lock_guard guard(mu_);
    ++counts_[host];
    auto it = answers_.find(host);
    if (it == answers_.end()) return base::Err(std::string("Name or service not known"));
    Answer a = it->second.front();
    // The answer was copied out before this pop, and the last one is never popped. With {A, B} the
    // lookups give A, B, B and so on, which is how a name that changes its address is played.
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }

 private:
  mutable std::mutex mu_;
  // Mutable because resolve() is const in the interface, yet it removes answers and counts calls;
  // mu_ guards both maps.
  mutable std::map<std::string, std::deque<Answer>> answers_;
  mutable std::map<std::string, int> counts_;
};

struct Fixture {
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  LoopbackServer server;

  Fixture() {
    resolver->set("site.test", {std::vector<std::string>{"203.0.113.7"}});
    resolver->set("other.test", {std::vector<std::string>{"198.51.100.9", "2001:db8::9"}});
    // The first address is acceptable and the second is loopback, so this name is refused only if
    // every address is checked, not just the first.
    resolver->set("loop.test", {std::vector<std::string>{"203.0.113.8", "127.0.0.1"}});
    resolver->set("mapped.test", {std::vector<std::string>{"::ffff:10.0.0.1"}});
    resolver->set("empty.test", {std::vector<std::string>{}});
  }

  // The tool gets the clock as a plain pointer, so a clock passed in must outlive the tool. It
  // also keeps the server's port, so the fixture has to stay alive for as long as the tool
  // fetches.
  WebFetchTool tool(const base::Clock* clock = &base::real_clock()) const {
    WebFetchOptions options{.clock = clock, .resolver = resolver};
    for (const char* host : {"site.test", "other.test"}) {
      options.connect_to.push_back({host, 80, "127.0.0.1", server.port()});
    }
    return WebFetchTool(std::move(options));
  }
};

ToolResult fetch(const WebFetchTool& tool, json args) { return tool.execute(args, ToolContext{}); }

TEST(WebFetchTest, RefusalsBeforeAnyTransfer) {
  Fixture f;
  auto tool = f.tool();
  // The message shows which check refused the URL: the host name, an IPv4 literal, or the
  // addresses found for the host; bracketed IPv6 literals fall under the last. Hosts are compared
  // in normal form, so "LOCALHOST." becomes localhost and 0x7f.1 becomes 127.0.0.1. A url that is
  // not a string counts as missing.
  const std::pair<json, const char*> rows[] = {
      {json::object(), "WF_INVALID_URL: Missing required parameter: url"},
      {{{"url", 42}}, "WF_INVALID_URL: Missing required parameter: url"},
      {{{"url", "not a url"}}, "WF_INVALID_URL: Invalid URL: relative URL without a base"},
      {{{"url", "ftp://x"}}, "WF_INVALID_URL: Unsupported URL scheme: ftp"},
      {{{"url", "http://localhost:8080/"}},
       "WF_BLOCKED: Local/private hostname is not allowed: localhost"},
      {{{"url", "http://printer.local/"}},
       "WF_BLOCKED: Local/private hostname is not allowed: printer.local"},
      {{{"url", "http://db.internal/"}},
       "WF_BLOCKED: Local/private hostname is not allowed: db.internal"},
      {{{"url", "http://LOCALHOST./"}},
       "WF_BLOCKED: Local/private hostname is not allowed: localhost"},
      {{{"url", "http://127.0.0.1/"}}, "WF_BLOCKED: Private/reserved IP is not allowed: 127.0.0.1"},
      {{{"url", "http://0x7f.1/"}}, "WF_BLOCKED: Private/reserved IP is not allowed: 127.0.0.1"},
      {{{"url", "http://10.1.2.3/"}}, "WF_BLOCKED: Private/reserved IP is not allowed: 10.1.2.3"},
      {{{"url", "http://100.64.0.1/"}},
       "WF_BLOCKED: Private/reserved IP is not allowed: 100.64.0.1"},
      {{{"url", "http://192.168.1.1/"}},
       "WF_BLOCKED: Private/reserved IP is not allowed: 192.168.1.1"},
      {{{"url", "http://[::1]/"}}, "WF_BLOCKED: Resolved IP is private/reserved: [::1] -> ::1"},
      {{{"url", "http://[::ffff:127.0.0.1]/"}},
       "WF_BLOCKED: Resolved IP is private/reserved: [::ffff:7f00:1] -> ::ffff:127.0.0.1"},
      {{{"url", "https://loop.test/"}},
       "WF_BLOCKED: Resolved IP is private/reserved: loop.test -> 127.0.0.1"},
      {{{"url", "https://mapped.test/"}},
       "WF_BLOCKED: Resolved IP is private/reserved: mapped.test -> ::ffff:10.0.0.1"},
      {{{"url", "https://empty.test/"}},
       "WF_BLOCKED: DNS lookup failed for empty.test: no address"},
      {{{"url", "https://nowhere.test/"}},
       "WF_BLOCKED: DNS lookup failed for nowhere.test: Name or service not known"},
  };
  for (const auto& [args, expected] : rows) {
    SCOPED_TRACE(args.dump());
    auto r = fetch(tool, args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), expected);
  }
  // An error text alone would not prove that nothing was sent, so the server is asked as well.
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(WebFetchTest, RefusedAddressSets) {
  const std::pair<const char*, bool> rows[] = {
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.255.0.1", true},
      {"169.254.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"203.0.113.7", false},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:c0a8:101::", true},
      {"2002:808:808::", false},
      {"not an address", false},
  };
  for (const auto& [address, refused] : rows) {
    EXPECT_EQ(is_refused_address(address), refused) << address;
  }
}

TEST(WebFetchTest, TextTypesAndLocalNames) {
  for (const char* t :
       {"text/plain", "text/x-anything", "application/xml", "application/json",
        "application/xhtml+xml", "application/javascript", "application/x-javascript"}) {
    EXPECT_TRUE(is_supported_text_type(t)) << t;
  }
  // Any subtype of text/ is accepted, but the application types must match exactly, so
  // "application/jsonx" fails. "text" without a slash is not a text type either.
  for (const char* t : {"image/png", "application/octet-stream", "application/jsonx", "text"}) {
    EXPECT_FALSE(is_supported_text_type(t)) << t;
  }
  // The local suffix counts only after a dot and at the end of the name: "a.b.localhost" is local,
  // while "localhost.example" and "notlocal" are not.
  EXPECT_TRUE(is_local_hostname("a.b.localhost"));
  EXPECT_FALSE(is_local_hostname("localhost.example"));
  EXPECT_FALSE(is_local_hostname("notlocal"));
}

// A size past the limit never reads as the limit itself.
TEST(WebFetchTest, SizeOverLimitShowsTwoDifferentNumbers) {
  struct Row {
    std::uint64_t size;
    std::uint64_t limit;
    const char* text;
  };
  // Sizes are rounded for reading unless both sides would then look the same. 8404992 is 16384
  // over the limit and would also print as 8.0MB, so both are given in bytes; likewise 1200 and
  // 1024 would both read 1KB. 9437184 is exactly 9.0MB and needs no such change.
  const Row rows[] = {
      {1000000000, 8388608, "953.7MB > 8.0MB"},
      {9437184, 8388608, "9.0MB > 8.0MB"},
      {8388609, 8388608, "8388609B > 8388608B"},
      {8404992, 8388608, "8404992B > 8388608B"},
      {1200, 1024, "1200B > 1024B"},
      {4096, 2048, "4KB > 2KB"},
  };
  for (const Row& row : rows) EXPECT_EQ(size_over_limit(row.size, row.limit), row.text);
}

TEST(WebFetchTest, TruncateTextPrefersALineFeedInTheLastFifth) {
  std::string long_lines;
  while (long_lines.size() < 60000) long_lines += std::string(99, 'x') + "\n";
  // Each line is 100 bytes with its line feed last, so line feeds stand at 99, 199 and so on up to
  // 51199. The line feed at the cut is dropped too. Sizes in the note are rounded down: 51199 /
  // 1024 gives 49 and 60000 / 1024 gives 58.
  std::string out = truncate_text(long_lines, 51200);
  // The last line feed at or below 51200 is at 51199: kept 51199 bytes.
  EXPECT_EQ(out, long_lines.substr(0, 51199) + "\n\n[Truncated: showing 49KB of 58KB]");

  // The only line feed is at 100, far below four fifths of 1024 (about 819). Cutting there would
  // lose most of the allowed text, so the cut is made at the limit itself.
  std::string no_late_newline = std::string(100, 'a') + "\n" + std::string(2000, 'b');
  EXPECT_EQ(truncate_text(no_late_newline, 1024),
            no_late_newline.substr(0, 1024) + "\n\n[Truncated: showing 1KB of 2KB]");
  // Never inside a character: "é" is two bytes.
  std::string accents(700, 'a');
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  // After 700 single bytes the two-byte characters start at even positions, so 1025 falls in the
  // middle of the one that starts at 1024. The cut moves back to 1024, and the note follows at
  // once.
  std::string cut = truncate_text(accents, 1025);
  EXPECT_EQ(cut.substr(0, 1024), accents.substr(0, 1024));
  EXPECT_EQ(cut.substr(1024, 2), "\n\n");
  EXPECT_EQ(truncate_text("short", 1024), "short");
  // A text exactly as long as the limit is returned unchanged, without a note.
  EXPECT_EQ(truncate_text(std::string(1024, 'z'), 1024), std::string(1024, 'z'));
}

TEST(WebFetchTest, FetchesThroughPinnedAddressWithHeader) {
  Fixture f;
  auto tool = f.tool();
  f.server.push({.headers = {{"Content-Type", "Text/Plain; charset=ISO-8859-1"}},
                 .pieces = {"caf\xe9", " ok"}});
  auto r = fetch(tool, {{"url", "http://site.test/a?b"}});
  EXPECT_FALSE(r.is_error) << text_of(r);
  // The type is shown in lower case without its charset. Downloaded counts the bytes received, 4 +
  // 3 = 7, although the decoded text has 8 because e9 becomes the two bytes c3 a9.
  EXPECT_EQ(text_of(r),
            "URL: http://site.test/a?b\nStatus: 200\nContent-Type: text/plain\nDownloaded: 7B\n\n"
            "caf\xc3\xa9 ok");
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?b");
  EXPECT_EQ(reqs[0].header_values("user-agent"),
            std::vector<std::string>{"tessaron-tools/web-fetch"});
  EXPECT_EQ(
      reqs[0].header_values("accept"),
      std::vector<std::string>{"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"});
  // The request offers no compression. If a change adds this header, the byte counts and limits
  // tested here would need a new look.
  EXPECT_TRUE(reqs[0].header_values("accept-encoding").empty());
  EXPECT_EQ(f.resolver->lookups("site.test"), 1);
}

TEST(WebFetchTest, FinalResponses) {
  struct Row {
    Reply reply;
    json extra;
    std::string expected;
    bool error;
  };
  const std::string head = "URL: http://site.test/x\nStatus: 200\n";
  std::vector<Row> rows;
  rows.push_back({{.status = 404, .pieces = {"gone"}},
                  {},
                  "WF_HTTP_ERROR: HTTP 404 for http://site.test/x",
                  true});
  // The declared length is judged before the status, so this 404 is reported as too large.
  // 1000000000 / 1048576 is 953.7, and 2.0MB is the limit when the caller gives none.
  rows.push_back({{.status = 404,
                   .pieces = {"x"},
                   .framing = Reply::Framing::kLength,
                   .declared_length = 1000000000,
                   .end = Reply::End::kClose},
                  {},
                  "WF_CONTENT_TOO_LARGE: Response too large by Content-Length: 953.7MB > 2.0MB",
                  true});
  rows.push_back({{.headers = {{"Content-Type", "image/png"}}, .pieces = {"png"}},
                  {},
                  "WF_UNSUPPORTED_TYPE: Unsupported content-type: image/png",
                  true});
  // A reply without a Content-Type is treated as application/octet-stream and is therefore
  // refused.
  rows.push_back({{.pieces = {"no type"}},
                  {},
                  "WF_UNSUPPORTED_TYPE: Unsupported content-type: application/octet-stream",
                  true});
  // The requested limit of 10 is raised to a minimum of 1024. The first 600 bytes fit under it,
  // and the second piece takes the total to 1200.
  rows.push_back({{.headers = {{"Content-Type", "text/plain"}},
                   .pieces = {std::string(600, 'a'), std::string(600, 'b')}},
                  {{"max_download_bytes", 10}},
                  "WF_CONTENT_TOO_LARGE: Downloaded content exceeds limit: 1200B > 1024B",
                  true});
  rows.push_back(
      {{.headers = {{"Content-Type", "text/plain"}}, .pieces = {"cut"}, .end = Reply::End::kReset},
       {},
       "WF_CONTENT_TOO_LARGE: Stream error: connection reset",
       true});
  rows.push_back(
      {{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .pieces = {"<p>a</p><p>b</p>"}},
       {},
       head + "Content-Type: text/html\nDownloaded: 16B\n\na\nb",
       false});
  // XHTML is converted like HTML. Only white space is left here, so a placeholder stands in for
  // the text, while Downloaded still reports the 17 bytes of markup.
  rows.push_back(
      {{.headers = {{"Content-Type", "application/xhtml+xml"}}, .pieces = {"<div> <br> </div>"}},
       {},
       head + "Content-Type: application/xhtml+xml\nDownloaded: 17B\n\n(empty content)",
       false});
  // JSON is passed on as it came, even when it looks like HTML. The row also shows that a
  // fractional timeout is accepted.
  rows.push_back({{.headers = {{"Content-Type", "application/json"}}, .pieces = {"<p>kept</p>"}},
                  {{"timeout_ms", 2500.5}},
                  head + "Content-Type: application/json\nDownloaded: 11B\n\n<p>kept</p>",
                  false});
  for (auto& row : rows) {
    Fixture f;
    auto tool = f.tool();
    f.server.push(row.reply);
    json args = {{"url", "http://site.test/x"}};
    // An extra written as {} is a JSON null rather than an empty object, and update() throws on
    // null, so an empty object is put in its place.
    args.update(row.extra.is_object() ? row.extra : json::object());
    auto r = fetch(tool, args);
    EXPECT_EQ(r.is_error, row.error) << row.expected;
    EXPECT_EQ(text_of(r), row.expected);
  }
}

TEST(WebFetchTest, BodiesAreDecodedByByteOrderMarkOrCharset) {
  struct Row {
    std::string name;
    std::string content_type;
    std::string body;
    std::string text;
  };
  // A byte order mark wins over the charset label. With no label, or an unknown one, the body is
  // read as UTF-8 and a bad byte becomes U+FFFD. Some literals are split because a hex escape
  // takes every hex digit that follows: "\xff" directly before "b" would be read as one number.
  // The UTF-16 body passes its length of 6 because it contains zero bytes.
  const std::vector<Row> rows = {
      {"Shift_JIS", "text/plain; charset=Shift_JIS", "\x93\xfa\x96{\x8c\xea\x82\xcc\x83y\x81[\x83W",
       "日本語のページ"},
      // a four-byte sequence, which GBK lacks; decoded before the HTML is read
      {"GB18030 page", "text/html; charset=GB18030",
       "<p>\xd6\xd0\xce\xc4</p><p>\x94\x39\xfc\x36</p>", "中文\n\xf0\x9f\x98\x80"},
      {"windows-1252, quoted", "text/plain; charset=\"windows-1252\"",
       "caf\xe9 \x96 \x80"
       "5",
       "café – €5"},
      // Latin-1 is read as windows-1252, as browsers do
      {"latin1 label", "text/plain;charset=latin1", "\x80 caf\xe9", "€ café"},
      {"no charset", "text/plain",
       "na\xc3\xafve a\xff"
       "b",
       "naïve a\xef\xbf\xbd"
       "b"},
      {"unknown label", "text/plain; charset=x-no-such", "caf\xc3\xa9", "café"},
      {"UTF-8 mark over the label", "text/plain; charset=windows-1252",
       "\xef\xbb\xbf"
       "caf\xc3\xa9",
       "café"},
      {"UTF-16LE mark", "text/plain", std::string("\xff\xfeh\0i\0", 6), "hi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto tool = f.tool();
    f.server.push({.headers = {{"Content-Type", row.content_type}}, .pieces = {row.body}});
    auto r = fetch(tool, {{"url", "http://site.test/x"}});
    const std::string media = row.content_type.substr(0, row.content_type.find(';'));
    EXPECT_FALSE(r.is_error);
    // The size is that of the body before decoding, so the UTF-16 row reports 6B for the two
    // characters "hi".
    EXPECT_EQ(text_of(r), "URL: http://site.test/x\nStatus: 200\nContent-Type: " + media +
                              "\nDownloaded: " + std::to_string(row.body.size()) + "B\n\n" +
                              row.text);
  }
}

// The reply has a body of its own, "moved", which must not show up in a result when the redirect
// is followed.
Reply redirect(std::string location, int status = 302) {
  return {.status = status, .headers = {{"Location", std::move(location)}}, .pieces = {"moved"}};
}

TEST(WebFetchTest, RedirectsAreFollowedAndCheckedHopByHop) {
  {
    Fixture f;
    auto tool = f.tool();
    f.server.push(redirect("/r1"));
    f.server.push(redirect("r2", 301));
    f.server.push(redirect("http://other.test/r3", 307));
    f.server.push(redirect("//site.test/r4", 308));
    f.server.push(redirect("http:r5"));  // alone this is http://r5/; resolved it would not be
    auto r = fetch(tool, {{"url", "http://site.test/start"}});
    // Five redirects are allowed, so the fifth is still followed and it is the lookup of its host
    // r5 that fails, not the redirect limit.
    EXPECT_EQ(text_of(r), "WF_BLOCKED: DNS lookup failed for r5: Name or service not known");
  }
  {
    Fixture f;
    auto tool = f.tool();
    for (const char* l : {"/r1", "r2", "http://other.test/r3", "//site.test/r4", "/r5"}) {
      f.server.push(redirect(l));
    }
    f.server.push({.headers = {{"Content-Type", "text/plain"}}, .pieces = {"end"}});
    auto r = fetch(tool, {{"url", "http://site.test/start"}});
    EXPECT_FALSE(r.is_error) << text_of(r);
    // The header names the address that gave the final answer, not the one that was asked for. The
    // 30 characters compared run just past the end of that URL.
    EXPECT_EQ(text_of(r).substr(0, 30), "URL: http://site.test/r5\nStatu");
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[2].target, "/r2");
    // The site.test hops are /start, /r1, /r2, /r4 and /r5; /r3 is on other.test. An answer kept
    // from an earlier hop would make this number smaller.
    EXPECT_EQ(f.resolver->lookups("site.test"), 5);  // once per hop
    EXPECT_EQ(f.resolver->lookups("other.test"), 1);
  }
  {
    Fixture f;
    auto tool = f.tool();
    for (int i = 0; i < 6; ++i) f.server.push(redirect("/again"));
    auto r = fetch(tool, {{"url", "http://site.test/"}});
    EXPECT_EQ(text_of(r), "WF_TOO_MANY_REDIRECTS: Too many redirects (>5)");
    // The first request and five followed redirects make six requests. The sixth reply is again a
    // redirect, and it is refused without a seventh request.
    EXPECT_EQ(f.server.requests().size(), 6u);
  }
}

TEST(WebFetchTest, RedirectFailures) {
  struct Row {
    Reply reply;
    std::string expected;
  };
  // A Location with bytes outside ASCII is treated as if it were missing. The last two rows show
  // that a redirect target goes through the same address checks as the first URL.
  const Row rows[] = {
      {{.status = 302, .pieces = {"x"}}, "WF_REDIRECT: Redirect (302) without Location header"},
      {redirect("/caf\xc3\xa9"), "WF_REDIRECT: Redirect (302) without Location header"},
      {redirect("http://[::1"), "WF_REDIRECT: Invalid redirect URL: http://[::1"},
      {redirect("http://loop.test/"),
       "WF_BLOCKED: Resolved IP is private/reserved: loop.test -> 127.0.0.1"},
      {redirect("http://127.0.0.1:1/"),
       "WF_BLOCKED: Private/reserved IP is not allowed: 127.0.0.1"},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto tool = f.tool();
    f.server.push(row.reply);
    auto r = fetch(tool, {{"url", "http://site.test/"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), row.expected);
  }
  // A redirect to a file is never read.
  Fixture f;
  auto tool = f.tool();
  f.server.push(redirect("file:///etc/passwd"));
  auto r = fetch(tool, {{"url", "http://site.test/"}});
  EXPECT_TRUE(r.is_error);
  // A first URL with a scheme such as ftp is refused as WF_INVALID_URL, but here the refusal comes
  // as a failed request. Only the start of the message is fixed.
  EXPECT_TRUE(text_of(r).starts_with("WF_NETWORK_ERROR: Request failed: ")) << text_of(r);
  EXPECT_EQ(text_of(r).find("root:"), std::string::npos);
}

// A name that resolves somewhere harmless at the check and to loopback later
// (DNS rebinding) cannot reach loopback: the transfer uses the checked address.
TEST(WebFetchTest, OneLookupPerHopAndTheTransferIsPinned) {
  Fixture f;
  f.resolver->set("site.test",
                  {std::vector<std::string>{"203.0.113.7"}, std::vector<std::string>{"127.0.0.1"}});
  auto tool = f.tool();
  f.server.push({.headers = {{"Content-Type", "text/plain"}}, .pieces = {"hi"}});
  auto r = fetch(tool, {{"url", "http://site.test/"}});
  EXPECT_FALSE(r.is_error) << text_of(r);
  EXPECT_EQ(f.resolver->lookups("site.test"), 1);
  // The next hop to the same name looks it up again and is refused.
  f.server.push(redirect("/next"));
  auto again = fetch(tool, {{"url", "http://site.test/"}});
  EXPECT_EQ(text_of(again), "WF_BLOCKED: Resolved IP is private/reserved: site.test -> 127.0.0.1");
}

// The connect check accepts only the checked addresses (and the test's
// connect map): a connection that lands anywhere else is dropped before
// anything is sent.
TEST(WebFetchTest, ConnectionsGoOnlyToCheckedAddresses) {
  Fixture f;
  // A connect map to an address that was not checked is refused at connect.
  WebFetchTool unchecked(WebFetchOptions{
      .resolver = f.resolver, .connect_to = {{"site.test", 80, "localhost", f.server.port()}}});
  auto refused = fetch(unchecked, {{"url", "http://site.test/"}, {"timeout_ms", 5000}});
  EXPECT_TRUE(text_of(refused).starts_with("WF_NETWORK_ERROR: Request failed: "))
      << text_of(refused);
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(WebFetchTest, ZeroTimeout) {
  Fixture f;
  auto tool = f.tool();
  // The checks on the host name and on literal addresses come before the timeout, so blocked hosts
  // are still reported as blocked. A host that passes them times out at once, and for site.test
  // this happens before any lookup.
  const std::pair<const char*, const char*> rows[] = {
      {"http://site.test/", "WF_TIMEOUT: Request timed out after 0ms"},
      {"http://203.0.113.7/", "WF_TIMEOUT: Request timed out after 0ms"},
      {"http://127.0.0.1/", "WF_BLOCKED: Private/reserved IP is not allowed: 127.0.0.1"},
      {"http://localhost/", "WF_BLOCKED: Local/private hostname is not allowed: localhost"},
  };
  for (const auto& [url, expected] : rows) {
    EXPECT_EQ(text_of(fetch(tool, {{"url", url}, {"timeout_ms", 0}})), expected);
  }
  EXPECT_EQ(f.resolver->lookups("site.test"), 0);
  // The largest count is accepted: it counts as the ceiling.
  f.server.push({.headers = {{"Content-Type", "text/plain"}}, .pieces = {"x"}});
  // The value must survive being read and limited without overflow: if it wrapped to a small or
  // negative time, this fetch would fail.
  auto r = fetch(tool, {{"url", "http://site.test/"}, {"timeout_ms", UINT64_MAX}});
  EXPECT_FALSE(r.is_error) << text_of(r);
}

// A fetch asking for `timeout_ms` of a page that sends a little and then
// stalls, its clock advanced by `step` until the call ends; its result.
ToolResult fetch_stalled_page(std::uint64_t timeout_ms, std::chrono::milliseconds step) {
  Fixture f;
  base::FakeClock clock;
  auto tool = f.tool(&clock);
  f.server.push({.headers = {{"Content-Type", "text/plain"}},
                 .pieces = {"partial"},
                 .end = Reply::End::kStall});
  // Written by the fetching thread and polled by this one, hence atomic. It is set only after
  // result has been assigned, so once it reads true the result is complete.
  std::atomic<bool> done{false};
  ToolResult result;
  std::jthread call([&] {
    result = fetch(tool, {{"url", "http://site.test/"}, {"timeout_ms", timeout_ms}});
    done = true;
  });
  while (f.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One step might fall before the call has begun to wait, so the clock is moved again and again
  // until the call ends. The loop above first waits for the request to arrive, which puts the
  // timeout in the stalled body rather than in the connection. If the tool ignored its clock, this
  // loop would not end.
  while (!done) {
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  call.join();
  return result;
}

TEST(WebFetchTest, StalledBodyTimesOutOnTheClock) {
  // One step is as long as the whole timeout, so a single advance after the call has started is
  // enough.
  EXPECT_EQ(text_of(fetch_stalled_page(2500, std::chrono::milliseconds(2500))),
            "WF_TIMEOUT: Request timed out after 2500ms");
}

// Whatever the model asks, a call downloads at most the ceiling and runs at
// most its time: the body is held whole, so a page that never ends would
// otherwise cost memory without bound.
TEST(WebFetchTest, LimitsHaveACeiling) {
  // Used both as bytes and as milliseconds; it is far above the 8388608 bytes and the 120000 ms
  // that the tool allows.
  constexpr std::uint64_t kHuge = 10'000'000'000'000;
  const std::string mib(std::size_t{1} << 20, 'a');
  struct Row {
    const char* name;
    Reply reply;
    std::string starts;  // the text begins so
    std::string ends;    // and ends so
  };
  // Nine pieces of 1048576 bytes make 9437184, over the ceiling of 8388608, while eight reach it
  // exactly and are accepted. The nine-piece body stalls instead of ending, so the call can finish
  // only by noticing the size.
  const Row rows[] = {
      {"a body past the ceiling",
       {.headers = {{"Content-Type", "text/plain"}},
        .pieces = std::vector<std::string>(9, mib),
        .end = Reply::End::kStall},
       // The total when the chunk that passes the ceiling comes, in bytes
       // unless it reads apart from the ceiling in megabytes.
       "WF_CONTENT_TOO_LARGE: Downloaded content exceeds limit: ",
       ""},
      {"a declared length past the ceiling",
       {.headers = {{"Content-Type", "text/plain"}},
        .pieces = {"x"},
        .framing = Reply::Framing::kLength,
        .declared_length = 1000000000,
        .end = Reply::End::kClose},
       "WF_CONTENT_TOO_LARGE: Response too large by Content-Length: 953.7MB > 8.0MB",
       ""},
      {"a body at the ceiling",
       {.headers = {{"Content-Type", "text/plain"}}, .pieces = std::vector<std::string>(8, mib)},
       "URL: http://site.test/\nStatus: 200\nContent-Type: text/plain\nDownloaded: 8.0MB\n\n",
       "[Truncated: showing 1KB of 8.0MB]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto tool = f.tool();
    f.server.push(row.reply);
    // The small output limit is separate from the download limit: all 8.0MB are downloaded, but
    // only 1KB is shown, which is what the last row's ending checks.
    const std::string text = text_of(fetch(
        tool,
        {{"url", "http://site.test/"}, {"max_download_bytes", kHuge}, {"max_output_bytes", 1024}}));
    EXPECT_TRUE(text.starts_with(row.starts)) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with(row.ends)) << text.substr(0, 200);
    // How the body is divided on arrival decides the total at which the limit is noticed, so two
    // forms are valid: bytes, as in "8404992B > 8388608B", or megabytes that differ, as in "9.0MB
    // > 8.0MB". Equal numbers on both sides are rejected.
    if (text.starts_with("WF_CONTENT_TOO_LARGE: Downloaded")) {
      EXPECT_TRUE(text.ends_with(" > 8388608B") ||
                  (text.ends_with("MB > 8.0MB") && !text.ends_with(" 8.0MB > 8.0MB")))
          << text;
    }
    f.server.release();
  }

  // The message gives the time that was applied, 120000 ms, and not the huge one requested. Each
  // step is the full ceiling, so no real waiting is involved.
  EXPECT_EQ(text_of(fetch_stalled_page(kHuge, std::chrono::milliseconds(kMaxWebFetchTimeoutMs))),
            "WF_TIMEOUT: Request timed out after 120000ms");
}

TEST(WebFetchTest, HttpsTrustedThroughTheCaFile) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->set("site.test", {std::vector<std::string>{"203.0.113.7"}});
  // The certificate is issued for site.test, the name in the URL, although the connection goes to
  // 127.0.0.1. The fixture does not fit here, since its map covers only port 80 and it sets no CA
  // file.
  LoopbackServer server({.tls = true, .tls_names = {"site.test"}});
  WebFetchTool tool(
      WebFetchOptions{.resolver = resolver,
                      .ca_file = server.ca_file(),
                      .connect_to = {{"site.test", 443, "127.0.0.1", server.port()}}});
  server.push({.headers = {{"Content-Type", "text/plain"}}, .pieces = {"secure"}});
  auto r = fetch(tool, {{"url", "https://site.test/s"}});
  EXPECT_FALSE(r.is_error) << text_of(r);
  EXPECT_TRUE(text_of(r).ends_with("\n\nsecure"));

  // Without the CA file the certificate is not trusted.
  WebFetchTool untrusting(WebFetchOptions{
      .resolver = resolver, .connect_to = {{"site.test", 443, "127.0.0.1", server.port()}}});
  // Only the CA file differs from the tool above, so the refusal comes from the certificate and
  // not from the address or the map. No reply is queued because the request never gets that far.
  auto refused = fetch(untrusting, {{"url", "https://site.test/s"}});
  EXPECT_TRUE(text_of(refused).starts_with("WF_NETWORK_ERROR: Request failed: "))
      << text_of(refused);
}

TEST(WebFetchTest, LongTextIsCutUnderTheHeader) {
  Fixture f;
  auto tool = f.tool();
  std::string body;
  while (body.size() < 60000) body += std::string(99, 'y') + "\n";
  body.resize(60000);
  f.server.push({.headers = {{"Content-Type", "text/plain"}}, .pieces = {body}});
  auto r = fetch(tool, {{"url", "http://site.test/"}});
  // With no max_output_bytes given, the cut falls at 51199, the same place as for a limit of 51200
  // in the truncation test. The header lines are not counted against that limit, and Downloaded
  // reports the full 60000 bytes as 58KB.
  EXPECT_EQ(text_of(r),
            "URL: http://site.test/\nStatus: 200\nContent-Type: text/plain\n"
            "Downloaded: 58KB\n\n" +
                body.substr(0, 51199) + "\n\n[Truncated: showing 49KB of 58KB]");
}

TEST(WebFetchTest, Schema) {
  WebFetchTool tool;
  EXPECT_EQ(tool.name(), "web_fetch");
  auto schema = tool.parameters();
  EXPECT_EQ(schema["required"], json::array({"url"}));
  // The type is "number" and not "integer", in line with the fractional timeout of 2500.5 accepted
  // above.
  EXPECT_EQ(schema["properties"]["timeout_ms"]["type"], "number");
  EXPECT_EQ(tool.prompt_guidelines()->size(), 4u);
}

}  // namespace web_web_fetch_test
}  // namespace tessaron::tools::web
