// Skill discovery over 1,000 skill directories whose SKILL.md files are
// 1 MiB each with a short front matter.
//
// Ratio to compare (medians, warm page cache):
//   DiscoverVsRead4096: "skills.discover" through the request handler (a)
//   against a loop that opens each SKILL.md and reads 4096 bytes with
//   read(2) (b), both in the same iteration; the figure is wall_ratio,
//   target <= 2.
// DiscoverBytesRead reports, from a counting reader (not from timing), the
// bytes discovery reads per file (must be 4096).
//
// The files are 64 KiB of text extended to 1 MiB with a hole, so setting up
// does not write a gigabyte; reads beyond the first piece would still count.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compare.h"
#include "core/skills_handler.h"
#include "skills/discovery.h"
#include "skills/skill_reader.h"

namespace skills_bench {

namespace fs = std::filesystem;

constexpr int kSkills = 1000;
constexpr off_t kFileBytes = 1 << 20;

struct Tree {
  fs::path root;
  std::vector<fs::path> files;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "tessaron-skills-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::string body(64 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = (i % 80 == 79) ? '\n' : static_cast<char>('a' + i % 26);
    }
    for (int i = 0; i < kSkills; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "skill-%04d", i);
      const fs::path dir = root / name;
      fs::create_directory(dir);
      const fs::path file = dir / "SKILL.md";
      const std::string head = std::string("---\nname: ") + name +
                               "\ndescription: Benchmark skill number " + std::to_string(i) +
                               "\n---\n\n";
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      const std::string content = head + body;
      if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
          ::ftruncate(fd, kFileBytes) != 0) {
        std::abort();
      }
      ::close(fd);
      files.push_back(file);
    }
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

class CountingOps : public tessaron::skills::SkillFileOps {
 public:
  ssize_t read(int fd, void* data, std::size_t size) override {
    const ssize_t n = SkillFileOps::read(fd, data, size);
    if (n > 0) bytes += static_cast<std::size_t>(n);
    return n;
  }
  std::size_t bytes = 0;
};

void BM_DiscoverVsRead4096(benchmark::State& state) {
  const Tree& t = tree();
  const tessaron::base::Request request{std::nullopt, "skills.discover",
                                        nlohmann::json{{"user_dir", t.root.string()}}};
  std::vector<char> buffer(4096);
  tessaron::bench::compare(
      state,
      [&] {
        const auto response = tessaron::core::handle_skills_request(request);
        if (!response.result || (*response.result)["total"] != kSkills) std::abort();
        benchmark::DoNotOptimize(response);
      },
      [&] {
        for (const fs::path& file : t.files) {
          const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) std::abort();
          benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
          ::close(fd);
        }
      });
}
BENCHMARK(BM_DiscoverVsRead4096)->Unit(benchmark::kMillisecond);

void BM_DiscoverBytesRead(benchmark::State& state) {
  const Tree& t = tree();
  tessaron::skills::SkillDiscoveryOptions options;
  options.user_dir = t.root.string();
  std::size_t bytes = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    CountingOps ops;
    found = tessaron::skills::discover_skill_summaries(options, ops).size();
    bytes = ops.bytes;
  }
  if (found != kSkills) state.SkipWithError("not every skill was found");
  state.counters["skills"] = static_cast<double>(found);
  state.counters["bytes_per_file"] = static_cast<double>(bytes) / kSkills;
}
BENCHMARK(BM_DiscoverBytesRead)->Unit(benchmark::kMillisecond);

}  // namespace skills_bench

BENCHMARK_MAIN();
