// The dispatcher against the work it routes to:
//  - "ping" and an unknown name through handle() against building the same
//    Response directly (1,000,000 calls per iteration);
//  - "tool.execute" of read on a 1 KB file, without a security context,
//    against ReadTool::execute alone (the fourteen tools are built per call);
//  - "config.set-language" on a file with 20 providers against writing the
//    same bytes through the atomic replacement alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "base/atomic_file.h"
#include "base/protocol.h"
#include "base/version.h"
#include "compare.h"
#include "config/config_store.h"
#include "core/config_methods/config_methods.h"
#include "core/dispatch.h"
#include "core/tool_methods/tool_methods.h"
#include "tools/files/read_tool.h"

namespace dispatch_bench {

using nlohmann::json;
using namespace tessaron;

// mkdtemp replaces the six X's in place, which is why the pattern is a mutable string and not the
// path itself. The folder is new on each call, and the benchmark that asked for it removes it
// after measuring.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaron-dispatch-XXXXXX");
  return ::mkdtemp(pattern.data());
}

// Both sides of a comparison loop this many times, so a call far too short to time alone adds up
// to milliseconds. A side that takes 50 ms for its 1,000,000 calls spends 50 ns on each.
constexpr int kCalls = 1'000'000;

void BM_PingThroughDispatcher(benchmark::State& state) {
  bench::compare(
      state,
      [] {
        for (int i = 0; i < kCalls; ++i) {
          // The request is built inside the loop because the direct side builds one per call too;
          // what remains between them is the routing.
          benchmark::DoNotOptimize(core::handle(base::Request{"1", "ping", std::nullopt}));
        }
      },
      [] {
        for (int i = 0; i < kCalls; ++i) {
          base::Request request{"1", "ping", std::nullopt};
          // Makes the compiler treat the request as used, so its construction can't be dropped or
          // folded into the response below.
          benchmark::DoNotOptimize(request);
          benchmark::DoNotOptimize(base::Response::ok(request.id, "pong"));
        }
      });
}
// A fixed count replaces the library's own search for one, since an iteration is already a million
// calls long.
BENCHMARK(BM_PingThroughDispatcher)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnknownMethodThroughDispatcher(benchmark::State& state) {
  bench::compare(
      state,
      [] {
        for (int i = 0; i < kCalls; ++i) {
          benchmark::DoNotOptimize(core::handle(base::Request{"1", "x.y", std::nullopt}));
        }
      },
      [] {
        for (int i = 0; i < kCalls; ++i) {
          base::Request request{"1", "x.y", std::nullopt};
          benchmark::DoNotOptimize(request);
          // The error text is joined anew on each call, so this side pays for that string as well.
          benchmark::DoNotOptimize(base::Response::err(request.id, base::kErrorUnknownMethod,
                                                       "unknown method: " + request.method));
        }
      });
}
BENCHMARK(BM_UnknownMethodThroughDispatcher)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ToolExecuteRead(benchmark::State& state) {
  const std::filesystem::path dir = make_temp_dir();
  const std::filesystem::path file = dir / "one.txt";
  {
    // The inner block closes the stream, so the bytes are flushed to the file before either side
    // reads it.
    std::ofstream out(file);
    // 16 lines of 63 letters and a line feed make 16 * 64 = 1024 bytes, the first line all 'a' and
    // the last all 'p'.
    for (int i = 0; i < 16; ++i) out << std::string(63, 'a' + i % 26) << '\n';
  }
  const base::Request request{
      "1", "tool.execute",
      json{{"name", "read"}, {"cwd", dir.string()}, {"params", {{"file_path", file.string()}}}}};
  const json arguments = {{"file_path", file.string()}};
  const tools::files::ReadTool tool(dir);
  // The process's services are built once, outside the measurement.
  (void)core::tool_methods::default_tool_services();
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(core::handle(request)); },
      [&] { benchmark::DoNotOptimize(tools::to_json(tool.execute(arguments, {}))); });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ToolExecuteRead)->Unit(benchmark::kMicrosecond);

void BM_ConfigSetLanguage(benchmark::State& state) {
  const std::filesystem::path dir = make_temp_dir();
  const std::filesystem::path file = dir / "config.toml";
  config::AppConfig config;
  for (int i = 0; i < 20; ++i) {
    // 20 providers with 3 models each give 60 model entries in the saved file.
    config::ProviderConfig provider;
    provider.id = "provider-" + std::to_string(i);
    provider.type = config::ProviderType::kOpenai;
    provider.api_key = "sk-" + std::string(40, 'k');
    provider.base_url = "https://example.invalid/v1";
    for (int m = 0; m < 3; ++m) {
      config::ModelConfig model;
      model.name = "model-" + std::to_string(m);
      model.context_window = 128000;
      provider.models.push_back(model);
    }
    config.providers.push_back(provider);
  }
  // The same language the request below asks for, so the calls don't move the file to another
  // setting.
  config.language = "en";
  const config::ConfigStore store(file);
  (void)store.save(config, base::WaitBounds::within(config::kConfigLockWait, {}));
  // Read back after the save, so the direct side writes exactly what the store produced. The
  // stream buffer iterators copy raw characters, white space included.
  std::string bytes;
  {
    std::ifstream in(file);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const base::Request request{"1", "config.set-language",
                              json{{"language", "en"}, {"config_path", file.string()}}};
  // Both sides replace the same file, so its folder has to stay until the comparison has ended.
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(core::config_methods::handle(request, {})); },
      [&] { benchmark::DoNotOptimize(base::write_file_atomically(file, bytes, 0600)); });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConfigSetLanguage)->Unit(benchmark::kMicrosecond);

}  // namespace dispatch_bench

BENCHMARK_MAIN();
