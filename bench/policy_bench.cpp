// The policy engine against the floors it stands on: one RE2 search of the
// destructive-command row (a terminal command meets nine command rows), one
// weakly_canonical of the file a read names, and the glob matcher over
// patterns parsed beforehand (grants are parsed when they are granted, so
// 1,000 of them must cost their matches and nothing more). The glob matcher
// itself must stay linear in the text: a 30-star pattern over ten times the
// text may cost about ten times as much.

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/glob.h"
#include "compare.h"
#include "tool_places.h"
#include "tools/policy/engine.h"
#include "tools/policy/rules.h"

namespace policy_bench {

namespace fs = std::filesystem;
using tessaron::base::GlobPattern;
using tessaron::bench::places_of;
using tessaron::tools::policy::builtin_rules;
using tessaron::tools::policy::PolicyEngine;

// A directory with a workspace "ws" holding one file; removed at exit.
struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "tessaron-policy-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    fs::create_directories(root / "ws/src");
    file = root / "ws/src/main.cpp";
    std::ofstream(file) << "x";
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path file;
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

// The pattern of the first terminal command row, compiled as the engine does.
const re2::RE2& destructive_row() {
  static const re2::RE2* regex = [] {
    for (const auto& row : builtin_rules()) {
      if (row.pattern && row.tools == std::vector<std::string>{"run_process_terminal"}) {
        return new re2::RE2(*row.pattern);
      }
    }
    std::abort();
  }();
  return *regex;
}

constexpr const char* kCommand = "git status --short && ls -la src/components | head -n 40";

// One evaluation of `tool` with `args` against one search of the
// destructive-command row in a command line.
void evaluation_vs_one_regex_search(benchmark::State& state, const char* tool,
                                    const nlohmann::json& args) {
  PolicyEngine engine;
  const std::string text = kCommand;
  const fs::path cwd = tree().root;
  const auto& places = places_of(tool);
  tessaron::bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(
            engine.evaluate_for_session(tool, places, args, "s", std::nullopt, cwd));
      },
      [&] { benchmark::DoNotOptimize(re2::RE2::PartialMatch(text, destructive_row())); });
}
BENCHMARK_CAPTURE(evaluation_vs_one_regex_search, terminal_command, "run_process",
                  nlohmann::json{{"mode", "terminal"}, {"command", kCommand}});
BENCHMARK_CAPTURE(evaluation_vs_one_regex_search, web_search, "web_search",
                  nlohmann::json{{"query", "weather"}});

void BM_ReadVsWeaklyCanonical(benchmark::State& state) {
  PolicyEngine engine;
  const nlohmann::json args{{"file_path", tree().file.string()}};
  const fs::path cwd = tree().root;
  const auto& places = places_of("read");
  tessaron::bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(
            engine.evaluate_for_session("read", places, args, "s", std::nullopt, cwd));
      },
      [&] {
        std::error_code ec;
        benchmark::DoNotOptimize(fs::weakly_canonical(tree().file, ec));
      });
}
BENCHMARK(BM_ReadVsWeaklyCanonical);

// A write outside the workspace (no rule decides it before the grants) with
// 1,000 path grants of the session that all miss, against matching the same
// path with the same 1,000 patterns parsed beforehand.
void BM_ThousandPathGrantsVsPreparedMatcher(benchmark::State& state) {
  PolicyEngine engine;
  std::vector<GlobPattern> prepared;
  for (int i = 0; i < 1000; ++i) {
    const std::string pattern =
        (tree().root / ("other/dir" + std::to_string(i)) / "*.txt").string();
    engine.grant_session("s", "write", pattern, tessaron::tools::policy::PolicyDecisionKind::Allow);
    prepared.push_back(*GlobPattern::parse(pattern));
  }
  const std::string target = (tree().root / "elsewhere/new.txt").string();
  const nlohmann::json args{{"file_path", target}};
  const fs::path ws = tree().root / "ws";
  const auto& places = places_of("write");
  tessaron::bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(engine.evaluate_for_session("write", places, args, "s", ws, ws));
      },
      [&] {
        bool any = false;
        for (const auto& p : prepared) any = any || p.matches(target);
        benchmark::DoNotOptimize(any);
      });
}
BENCHMARK(BM_ThousandPathGrantsVsPreparedMatcher);

// A 30-star pattern that fails late, over 40 KiB against 4 KiB of text.
void BM_ThirtyStarsTenTimesTheText(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  const auto glob = GlobPattern::parse(pattern);
  if (!glob) std::abort();
  const std::string small(4 * 1024, 'a');
  const std::string large(40 * 1024, 'a');
  tessaron::bench::compare(
      state, [&] { benchmark::DoNotOptimize(glob->matches(large)); },
      [&] { benchmark::DoNotOptimize(glob->matches(small)); });
}
BENCHMARK(BM_ThirtyStarsTenTimesTheText);

}  // namespace policy_bench

BENCHMARK_MAIN();
