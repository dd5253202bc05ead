/*
 * Checks the JSON request layer over the managed Python runtime: which method names it knows,
 * which error codes it answers with, and how it reads parameters. The two fixture tests send
 * requests through `call`, which hands them to the handler together with the fixture's runtime and
 * parses the response line. Each answer is then compared with one built by `ok`, `err` and
 * `snapshot`, mostly as a whole object, so an extra or missing key fails too. The last test needs
 * no runtime; it calls the parameter readers directly on hand-made requests.
 */
#include <gtest/gtest.h>

#include "python_runtime_fixture.h"
#include "support/temp_dir.h"
#include "tools/python_runtime/handler.h"
#include "tools/python_runtime/managed_runtime.h"

namespace tessaron::tools::python_runtime {
namespace python_runtime_handler_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Requests are sent with the id "r1", and `ok` and `err` put the same id into the expected answer,
// so the comparisons also prove that the handler echoes the id.
class PythonRuntimeHandlerTest : public test::ManagedRuntimeTest {
 public:
  // The whole response line, as JSON.
  json call(const std::string& method, std::optional<json> params) {
    base::Request request{"r1", method, std::move(params)};
    return json::parse(handle_python_runtime_request(request, runtime()).to_line());
  }
  static json ok(json result) { return {{"id", "r1"}, {"result", std::move(result)}}; }
  static json err(int code, const std::string& message) {
    return {{"id", "r1"}, {"error", {{"code", code}, {"message", message}}}};
  }
  // The last three values default to null but their keys are still written: the handler answers
  // with "command", "reason" and "last_error" present even when they hold nothing.
  static json snapshot(const fs::path& host, std::uint64_t generation, const char* status,
                       bool bound, json command = nullptr, json reason = nullptr,
                       json last_error = nullptr) {
    return {{"snapshot",
             {{"runtime_host_dir", host.native()},
              {"generation", generation},
              {"status", status},
              {"has_workspace_binding", bound},
              {"command", command},
              {"reason", reason},
              {"last_error", last_error}}}};
  }
};

TEST_F(PythonRuntimeHandlerTest, PrepareStatusAndAbandonOfAWorkspace) {
  // Resolved first, because the answer names the host directory with its links resolved and a
  // temporary directory may itself be reached through a link.
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  fs::create_directories(ws);
  const json params = {{"workspace", ws.native()}};
  EXPECT_EQ(call("python-runtime.status", params), ok({{"snapshot", nullptr}}));

  // With the gate shut before the first request, uv cannot finish between the two prepares, so
  // both must show generation 1 still preparing.
  close_gate();
  const json preparing = ok(snapshot(ws, 1, "preparing", true));
  EXPECT_EQ(call("python-runtime.prepare", params), preparing);
  EXPECT_EQ(call("python-runtime.prepare", params), preparing);
  open_gate();
  ASSERT_TRUE(eventually([&] {
    return call("python-runtime.status", params)["result"]["snapshot"]["status"] == "ready";
  }));
  const std::string python = (ws / ".venv" / "bin" / "python").native();
  EXPECT_EQ(call("python-runtime.status", params),
            ok(snapshot(ws, 1, "ready", true, python, "forced-managed")));
  // One lock and one venv for two prepare requests: the second joined the running preparation.
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv"}));

  EXPECT_EQ(call("python-runtime.abandon", params), ok({{"ok", true}}));
  // The abandon counts as a generation of its own, 1 becoming 2, and the command and reason of the
  // ready environment are gone from the snapshot. The workspace directory itself stays.
  EXPECT_EQ(call("python-runtime.status", params), ok(snapshot(ws, 2, "abandoned", true)));
  EXPECT_TRUE(fs::exists(ws));
}

TEST_F(PythonRuntimeHandlerTest, ErrorsAndParameterReading) {
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  const fs::path scratch = make_scratch("s1");
  const std::string no_host = std::string(kNoIsolatedEnvironment);

  // Code -1 stands for a method the handler does not know, and -2, further down, for a refusal
  // that comes from the runtime.
  EXPECT_EQ(call("python-runtime.restart", json::object()),
            err(-1, "unknown python-runtime method: python-runtime.restart"));
  EXPECT_EQ(call("python-runtime.", std::nullopt),
            err(-1, "unknown python-runtime method: python-runtime."));
  EXPECT_EQ(call("python-runtime.prepare", json{{"cwd", plain.native()}}), err(-2, no_host));
  // The directory that cannot be prepared is no error for abandon or status: the one has nothing
  // to do, the other has no snapshot to show.
  EXPECT_EQ(call("python-runtime.abandon", json{{"cwd", plain.native()}}), ok({{"ok", true}}));
  EXPECT_EQ(call("python-runtime.status", json{{"cwd", plain.native()}}),
            ok({{"snapshot", nullptr}}));
  // A scope in another letter case is no scope: the workspace default holds.
  EXPECT_EQ(
      call("python-runtime.prepare",
           json{{"cwd", scratch.native()},
                {"workspace", plain.native()},
                {"runtime_scope", "Session-scratch"}})["result"]["snapshot"]["runtime_host_dir"],
      fs::canonical(plain).native());
  // Spelled exactly, the scope selects the scratch directory. That one was never prepared, so the
  // answer is null although the workspace in the same request was prepared just before.
  EXPECT_EQ(call("python-runtime.status", json{{"cwd", scratch.native()},
                                               {"workspace", plain.native()},
                                               {"runtime_scope", "session-scratch"}}),
            ok({{"snapshot", nullptr}}));
  // The fixture's detection reads `runtimes` anew each time, so the runtime already in use sees
  // the missing Python on its next prepare.
  runtimes.python.reset();
  EXPECT_EQ(call("python-runtime.prepare", json{{"cwd", scratch.native()}}),
            err(-2, std::string(kNoBasePython)));
}

TEST(PythonRuntimeParams, ReadersTakeOnlyStrings) {
  auto request = [](std::optional<json> params) { return base::Request{"1", "m", params}; };
  const std::string here = fs::current_path().native();
  // An empty optional means that the reader must report the parameter as absent; `cwd` has no such
  // state, since it falls back to the process's current directory.
  struct Case {
    const char* name;
    std::optional<json> params;
    std::string cwd;
    std::optional<std::string> workspace;
    std::optional<std::string> runtime_cwd;
    std::optional<PythonRuntimeScope> scope;
  };
  const std::vector<Case> cases = {
      {"absent params", std::nullopt, here, {}, {}, {}},
      {"params not an object", json::array({"x"}), here, {}, {}, {}},
      {"numbers count as absent",
       json{{"cwd", 7}, {"workspace", 1}, {"runtime_cwd", false}, {"runtime_scope", 3}},
       here,
       {},
       {},
       {}},
      {"all given",
       json{{"cwd", "/c"},
            {"workspace", "/w"},
            {"runtime_cwd", "/r"},
            {"runtime_scope", "session-scratch"}},
       "/c", "/w", "/r", PythonRuntimeScope::kSessionScratch},
      {"workspace scope",
       json{{"runtime_scope", "workspace"}},
       here,
       {},
       {},
       PythonRuntimeScope::kWorkspace},
      {"scope with a capital", json{{"runtime_scope", "Workspace"}}, here, {}, {}, {}},
  };
  // The readers are called on the same request in turn, so a wrong type in one parameter is also
  // shown not to disturb the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = request(c.params);
    EXPECT_EQ(resolve_cwd(r), c.cwd);
    EXPECT_EQ(resolve_workspace(r), c.workspace);
    EXPECT_EQ(resolve_runtime_cwd(r), c.runtime_cwd);
    EXPECT_EQ(resolve_runtime_scope(r), c.scope);
  }
}

}  // namespace python_runtime_handler_test
}  // namespace tessaron::tools::python_runtime
