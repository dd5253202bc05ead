// The web tools against reference versions of the same work:
//  - html_to_text of 2 MiB of real HTML against the same steps written with
//    Python's re (figure: ratio, target <= 0.5);
//  - html_to_text and the results-page parser over 2 MiB of hostile input (an
//    unclosed "<script", 50,000 result links without "</a>") against the real
//    page (figure: wall_ratio, target <= 2);
//  - parse_ddg_html_results of a 500 KB page with 30 results against a Python
//    re version (figure: ratio, target <= 0.5);
//  - parsing and serialising 100,000 mixed URLs against Node's
//    `new URL(u).href` (figure: ratio, target <= 2);
//  - web_fetch of 2 MiB of text/plain over loopback against a bare libcurl GET
//    (figure: wall_ratio, target <= 1.5).
// The Python and Node sides run once, in a child process that times its own
// loop (median of its runs) after reading the same input from a file; they
// are skipped when the interpreter is missing.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "compare.h"
#include "tools/web/html_text.h"
#include "tools/web/search_results.h"
#include "tools/web/web_fetch.h"

namespace web_bench {

namespace fs = std::filesystem;
using namespace tessaron;

constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

// Creates the directory on the first call and returns the same path afterwards. The process id in
// the name keeps two runs at the same time from overwriting each other's inputs and scripts.
fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tessaron-web-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The stream is a temporary, so it is flushed and closed when the statement ends. A child process
// started afterwards therefore reads the complete file.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Real pages: the installed Node API documentation, concatenated to 2 MiB.
const std::string& real_html() {
  static const std::string html = [] {
    std::string s;
    std::vector<fs::path> pages;
    for (const char* dir : {"/usr/share/doc/nodejs/api", "/usr/share/doc/libre2-dev"}) {
      // With the error code overload a missing directory yields an empty range instead of an
      // exception, so a machine without one of these packages still runs the benchmark on the
      // other's pages.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".html" && e.path().filename() != "all.html") {
          pages.push_back(e.path());
        }
      }
    }
    // Directory order is unspecified; sorting makes the concatenated input the same from run to
    // run.
    std::sort(pages.begin(), pages.end());
    // The pages are repeated in order until 2 MiB is reached. The check for an empty list is
    // needed because without pages the size would not grow and the loop would not end.
    while (s.size() < kTwoMiB && !pages.empty()) {
      for (const auto& p : pages) {
        s += slurp(p);
        if (s.size() >= kTwoMiB) break;
      }
    }
    // Cuts a longer text but does not pad a shorter one, so without pages the result is empty. The
    // cut can fall inside a tag or a multi-byte character, which the Python script tolerates by
    // decoding with errors="replace".
    s.resize(std::min(s.size(), kTwoMiB));
    return s;
  }();
  return html;
}

// Neither the script element nor the links are closed, so a search for the closing tag that starts
// anew at each opening tag would scan the rest of the page each time and grow quadratically.
const std::string& hostile_html() {
  static const std::string html = [] {
    std::string s = "<html><body><p>text</p><script type=\"x\">var a = 1;\n";
    for (int i = 0; i < 50000; ++i) s += "<a class=\"result__a\" href=\"https://x.test/\">t ";
    while (s.size() < kTwoMiB) s += "filler text without any closing tag ";
    // At 46 bytes a link the loop above writes 2.3 MB, so this cut sets the final length and
    // leaves about 45,600 links.
    s.resize(kTwoMiB);
    return s;
  }();
  return html;
}

// Each result points to its own host (site0, site1, ...), so dropping duplicate addresses removes
// none and a parser must return all 30. The target is percent-encoded in the uddg parameter and
// followed by an &amp; entity, so both decoding steps are exercised.
const std::string& ddg_page() {
  static const std::string html = [] {
    std::string s = "<html><head><style>.x{}</style></head><body>";
    for (int i = 0; i < 30; ++i) {
      s += "<div class=\"result results_links web-result\"><div class=\"links_main\">";
      s += "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
           "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite" +
           std::to_string(i) + ".example%2Fpage%3Fq%3D1&amp;rut=abc\">Result <b>title</b> " +
           std::to_string(i) + "</a></h2>";
      // The bound is on the whole page so far, not on one result: result 0 is padded to 16,500
      // bytes, result 29 to 495,000, which gives the 500 KB page. The filler lies between the
      // title link and its snippet, so the snippet search has to cross it.
      while (s.size() < static_cast<std::size_t>(i + 1) * 16500) {
        s += "<div class=\"filler\"><span>lorem ipsum dolor sit amet</span></div>\n";
      }
      s += "<a class=\"result__snippet\" href=\"x\">Snippet with <b>bold</b> &amp; text " +
           std::to_string(i) + "</a></div></div>\n";
    }
    s += "</body></html>";
    return s;
  }();
  return html;
}

const std::vector<std::string>& url_list() {
  static const std::vector<std::string> urls = [] {
    // The literal with "\xbc" is split because a hex escape takes as many hex digits as follow,
    // and the "c" of "cher" would be read as part of it.
    const char* shapes[] = {
        "https://example.com/path/%d/../x?q=%d#f",
        "http://EXAMPLE.org:80/a/./b/%d",
        "https://b\xc3\xbc"
        "cher%d.de/",
        "http://0x7f.%d/",
        "http://[::ffff:127.0.0.%d]:8080/p",
        "file:///C|/dir/%d/../x",
        "mailto:user%d@example.com",
        "https://user:pa ss@host%d.test/\xc3\xa9?\xc3\xa9#x",
        "non-special://h%d/a/../b",
        "http://a.b/c d/%d?x='y'",
    };
    std::vector<std::string> out;
    char buf[256];
    for (int i = 0; i < 100000; ++i) {
      // The first number stays below 250, so it is a valid last byte in the IPv4-mapped shape.
      // Only the first shape uses the second number, and shapes with one placeholder ignore it.
      // Nine shapes thus repeat 25 strings each, while the first gives 10,000 different ones.
      std::snprintf(buf, sizeof buf, shapes[i % 10], i % 250, i);
      out.emplace_back(buf);
    }
    return out;
  }();
  return urls;
}

// Runs `program` on `script` with `input` as its argument; the script prints
// its median seconds per run. Negative when it cannot run.
double reference_seconds(const char* program, const std::string& script, const fs::path& input) {
  // Both Python benchmarks use the same script file name. That works because the child has
  // finished, through pclose, before the next call rewrites the file.
  const fs::path script_path = work_dir() / (std::string(program) + "-ref");
  write_text(script_path, script);
  const std::string command =
      std::string(program) + " " + script_path.string() + " " + input.string() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  // Closes the pipe and waits for the child before either result is judged, so the child is reaped
  // on the failure paths too. A missing interpreter shows up here: the shell starts, prints
  // nothing to the pipe and exits with a nonzero status.
  const int status = pclose(pipe);
  if (!read || status != 0) return -1;
  return std::atof(buf);
}

// Only html_to_text is inside the timed region, not interpreter start or file reading. The re
// module caches compiled patterns, so compiling them weighs on the first of the seven runs, and
// the median, index 3 of the sorted times, leaves that out.
const char* kPythonHtml = R"PY(
import re, sys, time
def dec(m, base):
    try:
        v = int(m.group(1), base)
    except ValueError:
        return ""
    if v > 0x10FFFF or 0xD800 <= v <= 0xDFFF:
        return ""
    return chr(v)
def html_to_text(h):
    for t in ("script", "style", "noscript"):
        h = re.sub(r"(?is)<%s[^>]*>.*?</%s>" % (t, t), " ", h)
    h = re.sub(r"(?s)<!--.*?-->", "", h)
    h = re.sub(r"(?i)<\s*br\s*/?>", "\n", h)
    h = re.sub(r"(?i)</\s*(p|div|li|tr|h[1-6]|section|article)\s*>", "\n", h)
    h = re.sub(r"<[^>]+>", " ", h)
    for a, b in (("&nbsp;", " "), ("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"),
                 ("&quot;", '"'), ("&#39;", "'"), ("&apos;", "'")):
        h = h.replace(a, b)
    h = re.sub(r"&#(\d+);", lambda m: dec(m, 10), h)
    h = re.sub(r"&#x([0-9a-fA-F]+);", lambda m: dec(m, 16), h)
    out, prev = [], True
    for line in h.split("\n"):
        l = " ".join(line.split())
        if l:
            out.append(l); prev = True
        elif prev:
            out.append(""); prev = False
    return "\n".join(out).strip()
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
times = []
for _ in range(7):
    t = time.perf_counter(); html_to_text(text); times.append(time.perf_counter() - t)
print(sorted(times)[3])
)PY";

// The patterns are compiled once, outside the timed loop. Of 21 runs the median is index 10. The
// limit of 30 matches the one BM_DdgParseVsPythonRe passes to the C++ parser.
const char* kPythonDdg = R"PY(
import re, sys, time
from urllib.parse import urlsplit, parse_qsl
LINK = re.compile(r'(?is)<a[^>]*class="[^"]*\bresult__a\b[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>')
SNIP = re.compile(r'(?is)<(?:a|div)[^>]*class="[^"]*\bresult__snippet\b[^"]*"[^>]*>(.*?)</(?:a|div)>')
TAG = re.compile(r"<[^>]+>")
def dec(m, base):
    try:
        v = int(m.group(1), base)
    except ValueError:
        return ""
    return "" if v > 0x10FFFF or 0xD800 <= v <= 0xDFFF else chr(v)
def ent(h):
    for a, b in (("&nbsp;", " "), ("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"),
                 ("&quot;", '"'), ("&#39;", "'"), ("&apos;", "'")):
        h = h.replace(a, b)
    h = re.sub(r"&#(\d+);", lambda m: dec(m, 10), h)
    return re.sub(r"&#x([0-9a-fA-F]+);", lambda m: dec(m, 16), h)
def clean(h):
    return " ".join(ent(TAG.sub(" ", h)).split())
def parse(html, maxr):
    links = list(LINK.finditer(html))
    seen, out = set(), []
    for k, m in enumerate(links):
        href = ent(m.group(1)).strip()
        if not href:
            continue
        if href.startswith("//"):
            href = "https:" + href
        elif href.startswith("/"):
            href = "https://duckduckgo.com" + href
        u = urlsplit(href)
        addr = href
        if (u.hostname or "") in ("duckduckgo.com", "www.duckduckgo.com") and u.path.startswith("/l/"):
            for n, v in parse_qsl(u.query):
                if n == "uddg":
                    addr = v
                    break
        if addr in seen:
            continue
        seen.add(addr)
        title = clean(m.group(2))
        if not title:
            continue
        end = links[k + 1].start() if k + 1 < len(links) else min(len(html), m.end() + 2000)
        s = SNIP.search(html[m.end():end])
        out.append((title, addr, clean(s.group(1)) if s else ""))
        if len(out) >= maxr:
            break
    return out
text = open(sys.argv[1], encoding="utf-8").read()
times = []
for _ in range(21):
    t = time.perf_counter(); parse(text, 30); times.append(time.perf_counter() - t)
print(sorted(times)[10])
)PY";

// The filter drops the empty piece after the last line feed. A URL that Node rejects throws and is
// skipped, as the C++ side skips one that does not parse. Summing the lengths makes use of each
// href.
const char* kNodeUrls = R"JS(
const fs = require("fs");
const urls = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((u) => u.length);
const times = [];
let n = 0;
for (let r = 0; r < 7; r++) {
  const t = process.hrtime.bigint();
  for (const u of urls) { try { n += new URL(u).href.length; } catch (e) {} }
  times.push(Number(process.hrtime.bigint() - t) / 1e9);
}
times.sort((a, b) => a - b);
console.log(times[3]);
)JS";

// Compares the mean of our iterations with the median the child reported. A reference of zero or
// less means it could not run; then only ours_ms is set and no ratio appears. Call it after the
// loop, when the iteration count is final.
void report_against(benchmark::State& state, double ours_seconds_total, double reference) {
  const double ours = ours_seconds_total / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1e3;
  if (reference > 0) {
    state.counters["reference_ms"] = reference * 1e3;
    state.counters["ratio"] = ours / reference;
  }
}

void BM_HtmlToTextVsPythonRe(benchmark::State& state) {
  const std::string& html = real_html();
  const fs::path input = work_dir() / "real.html";
  write_text(input, html);
  // Runs before the loop, so the child does not compete with the timed code for the processor.
  const double reference = reference_seconds("python3", kPythonHtml, input);
  double total = 0;
  for (auto _ : state) {
    const double t0 = bench::wall_seconds();
    benchmark::DoNotOptimize(tools::web::html_to_text(html));
    total += bench::wall_seconds() - t0;
  }
  report_against(state, total, reference);
}
// A fixed iteration count keeps the library from calling the function several times to find one,
// which would start the Python child again each time. Seven also matches the runs in the script.
BENCHMARK(BM_HtmlToTextVsPythonRe)->Unit(benchmark::kMillisecond)->Iterations(7);

// Both sides make the same two calls, so the ratio shows the cost of the input's shape alone. This
// needs inputs of equal size, and so enough installed pages for real_html() to reach 2 MiB.
void BM_HostileAgainstRealPage(benchmark::State& state) {
  const std::string& hostile = hostile_html();
  const std::string& real = real_html();
  bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(tools::web::html_to_text(hostile));
        benchmark::DoNotOptimize(tools::web::parse_ddg_html_results(hostile, 20));
      },
      [&] {
        benchmark::DoNotOptimize(tools::web::html_to_text(real));
        benchmark::DoNotOptimize(tools::web::parse_ddg_html_results(real, 20));
      });
}
BENCHMARK(BM_HostileAgainstRealPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DdgParseVsPythonRe(benchmark::State& state) {
  const std::string& page = ddg_page();
  const fs::path input = work_dir() / "ddg.html";
  write_text(input, page);
  const double reference = reference_seconds("python3", kPythonDdg, input);
  double total = 0;
  for (auto _ : state) {
    const double t0 = bench::wall_seconds();
    auto results = tools::web::parse_ddg_html_results(page, 30);
    total += bench::wall_seconds() - t0;
    // Checked after the time is taken. A parser that lost results would do less work and look
    // faster than it is.
    if (results.size() != 30) state.SkipWithError("expected 30 results");
  }
  report_against(state, total, reference);
}
BENCHMARK(BM_DdgParseVsPythonRe)->Unit(benchmark::kMillisecond)->Iterations(21);

void BM_UrlsVsNode(benchmark::State& state) {
  const auto& urls = url_list();
  std::string joined;
  // One URL per line, as the Node script splits its input; none of the shapes contains a line
  // feed.
  for (const auto& u : urls) joined += u + "\n";
  const fs::path input = work_dir() / "urls.txt";
  write_text(input, joined);
  const double reference = reference_seconds("node", kNodeUrls, input);
  double total = 0;
  for (auto _ : state) {
    const double t0 = bench::wall_seconds();
    std::size_t n = 0;
    for (const auto& u : urls) {
      // URLs that do not parse add nothing to the sum, but the time spent on them counts, as it
      // does in Node.
      if (auto url = base::parse_url(u)) n += url->href().size();
    }
    benchmark::DoNotOptimize(n);
    total += bench::wall_seconds() - t0;
  }
  report_against(state, total, reference);
}
BENCHMARK(BM_UrlsVsNode)->Unit(benchmark::kMillisecond)->Iterations(7);

// A loopback server that answers every request with the same response.
class FixedServer {
 public:
  explicit FixedServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, and getsockname below reads back which it
    // chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket and the response at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FixedServer() {
    thread_.request_stop();
    // Wakes a thread blocked in accept: on Linux the call then fails and serve() returns. The stop
    // request alone would not interrupt it. The join happens afterwards, in the destructor of
    // thread_.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time and sends one response on each; further clients wait in the
  // listen backlog.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Searches all bytes received so far, since the blank line that ends the headers may be
      // split between two reads.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t off = 0;
      // A write may accept only part of the 2 MiB response, so the loop continues from the offset
      // reached.
      while (off < response_.size()) {
        ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Declared last so that it is destroyed, and thereby joined, before the response the thread
  // reads from.
  std::jthread thread_;
};

// Gives one fixed address for any host, so no DNS query enters the timing. The connection itself
// is led to the loopback server by the connect_to entry in BM_WebFetchVsBareCurl.
class OneAddress final : public tools::web::HostResolver {
 public:
  base::Result<std::vector<std::string>> resolve(const std::string&, std::uint16_t) const override {
    return std::vector<std::string>{"203.0.113.7"};
  }
};

// A libcurl write callback: the data has no terminating null, and returning anything but the full
// byte count would make libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_WebFetchVsBareCurl(benchmark::State& state) {
  std::string body;
  while (body.size() < kTwoMiB) body += "plain text line of the benchmark body\n";
  // Cuts the last line so the body is exactly 2 MiB; Content-Length is computed from it
  // afterwards.
  body.resize(kTwoMiB);
  FixedServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  tools::web::WebFetchTool tool(
      tools::web::WebFetchOptions{.resolver = std::make_shared<OneAddress>(),
                                  .connect_to = {{"site.test", 80, "127.0.0.1", server.port()}}});
  const std::string direct = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  bench::compare(
      state,
      [&] {
        auto r = tool.execute({{"url", "http://site.test/"}}, tools::ToolContext{});
        if (r.is_error) state.SkipWithError("web_fetch failed");
      },
      [&] {
        std::string got;
        // A new handle for each run means a new connection each time, matching a server that
        // closes after one response.
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, direct.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
        curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        benchmark::DoNotOptimize(got);
      });
}
BENCHMARK(BM_WebFetchVsBareCurl)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace web_bench

BENCHMARK_MAIN();
