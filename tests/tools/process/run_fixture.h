#pragma once

// What the process-run tests share: services over a scripted Python context
// and the test's own PATH, a working directory, and result texts.

#include <cstdlib>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "tools/process/fake_python_context.h"
#include "tools/process/process_services.h"
#include "tools/process/runtime_env.h"
#include "tools/tool_result.h"

namespace tessaron::test {

using tools::ToolContent;
using tools::ToolResult;
using tools::process::FixedRuntimeEnv;
using tools::process::ProcessServices;

// The text blocks of a result, joined by line feeds.
inline std::string text_of(const ToolResult& result) {
  std::string out;
  bool first = true;
  for (const auto& block : result.content) {
    if (const auto* text = std::get_if<ToolContent::Text>(&block.value)) {
      if (!first) out += "\n";
      out += text->text;
      first = false;
    }
  }
  return out;
}

class RunFixture {
 public:
  RunFixture() {
    const char* path = std::getenv("PATH");
    runtime_env_ = std::make_unique<FixedRuntimeEnv>(
        FixedRuntimeEnv{{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}});
    services_.python = python_;
    services_.runtime_env = runtime_env_.get();
    services_.runtimes = tools::process::DetectedRuntimes{};  // no bun here
  }

  ProcessServices& services() { return services_; }
  FakePythonContext& python() { return *python_; }
  const TempDir& dir() const { return dir_; }
  std::string cwd() const { return dir_.path().string(); }

 private:
  TempDir dir_{"process-run"};
  std::shared_ptr<FakePythonContext> python_ = std::make_shared<FakePythonContext>();
  std::unique_ptr<FixedRuntimeEnv> runtime_env_;
  ProcessServices services_;
};

}  // namespace tessaron::test
