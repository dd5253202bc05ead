/*
 * Sends skills requests to the handler and compares the responses, mostly as complete JSON lines.
 * The fixture moves HOME into a temporary directory, so the default user directory for skills,
 * ~/.tessaron/skills, holds only what a test writes there. Discover lists summaries, while get
 * returns the content and the declared Python runtime of one skill.
 */
#include "core/skills_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tessaron::core {
namespace skills_handler_test {

using base::Request;
using nlohmann::json;
using test::TempDir;
using test::write_file;

// HOME points into a fresh temporary directory for the test's length.
class SkillsHandler : public ::testing::Test {
 protected:
  SkillsHandler() : dir_("skills-handler") {
    // Copied before setenv, which may invalidate the pointer from getenv. An unset HOME leaves the
    // optional empty.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  ~SkillsHandler() override {
    // Unset and empty are different states, so a HOME that was absent before is removed again and
    // not set to "".
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // The fixed id "r1" comes back in the expected lines. Without the second argument the request
  // has no params at all, which is not the same as an empty object.
  static Request request(std::string method, std::optional<json> params = std::nullopt) {
    return Request{"r1", std::move(method), std::move(params)};
  }

  TempDir dir_;
  std::optional<std::string> saved_home_;
};

TEST_F(SkillsHandler, DiscoverWithoutParamsAndWithoutUserDirectoryIsEmpty) {
  // Not even the home directory has been created here, so a missing skills directory must give an
  // empty list and no error.
  const base::Response response = handle_skills_request(request("skills.discover"));
  EXPECT_EQ(response.to_line(), R"({"id":"r1","result":{"skills":[],"total":0}})");
}

TEST_F(SkillsHandler, DiscoverListsSummariesFromTheDefaultUserDirectory) {
  write_file(dir_ / "home/.tessaron/skills/pdf/SKILL.md",
             "---\nname: pdf\ndescription: Read PDFs\ndisable-auto-invocation: true\n---\n"
             "python_tools:\n- package: pypdf\n");
  const base::Response response = handle_skills_request(request("skills.discover"));
  const std::string path = (dir_ / "home/.tessaron/skills/pdf/SKILL.md").string();
  // The line is compared as text, so the order of the keys counts too. The runtime lists are empty
  // although the file declares pypdf, since discover does not report it.
  EXPECT_EQ(response.to_line(),
            R"({"id":"r1","result":{"skills":[{"description":"Read PDFs",)"
            R"("disable_auto_invocation":true,"file_path":")" +
                path +
                R"(","name":"pdf","python_runtime":{"scripts":[],"tools":[]},"source":"user"}],)"
                R"("total":1}})");
}

TEST_F(SkillsHandler, GetReturnsContentAndDeclaredRuntime) {
  write_file(dir_ / "cmds/conv.md",
             "---\ndescription: Convert\n---\nRun it.\n\npython_tools:\n- package: ruff\n"
             "python_scripts:\n- name: go\n  path: go.py\n  requirements: [a, 'b']\n");
  // user_dir names a directory that does not exist, so only the command directory can supply the
  // skill. The file gives no name in its header; "conv" comes from conv.md.
  const json params = {
      {"name", "conv"},
      {"user_dir", (dir_ / "none").string()},
      {"commands_dirs", {{{"dir", (dir_ / "cmds").string()}, {"source", "agent"}}}}};
  const base::Response response = handle_skills_request(request("skills.get", params));
  ASSERT_TRUE(response.result) << response.to_line();
  // Compared as JSON values, so key order does not matter. The content loses the header and the
  // final newline but keeps the Python sections, and a tool without an executable gets its package
  // name, here ruff.
  EXPECT_EQ(
      *response.result,
      json({{"name", "conv"},
            {"description", "Convert"},
            {"file_path", (dir_ / "cmds/conv.md").string()},
            {"source", "agent"},
            {"disable_auto_invocation", false},
            {"content",
             "Run it.\n\npython_tools:\n- package: ruff\npython_scripts:\n- name: go\n"
             "  path: go.py\n  requirements: [a, 'b']"},
            {"python_runtime",
             {{"tools", {{{"package", "ruff"}, {"executable", "ruff"}}}},
              {"scripts", {{{"name", "go"}, {"path", "go.py"}, {"requirements", {"a", "b"}}}}}}}}));
  // The same place through discover: no content, empty runtime.
  const base::Response listed = handle_skills_request(
      request("skills.discover", json{{"commands_dirs", params["commands_dirs"]}}));
  ASSERT_TRUE(listed.result);
  // No user_dir was passed this time, but the default one under HOME does not exist, so the
  // command file is the only entry.
  EXPECT_EQ((*listed.result)["total"], 1);
  EXPECT_FALSE((*listed.result)["skills"][0].contains("content"));
  EXPECT_EQ((*listed.result)["skills"][0]["python_runtime"],
            json({{"scripts", json::array()}, {"tools", json::array()}}));
}

TEST_F(SkillsHandler, Errors) {
  struct Case {
    const char* name;
    Request request;
    const char* line;
  };
  // A missing or unusable name and an unknown skill give code -2, an unknown method gives -1.
  // Params of the wrong shape are answered like missing ones.
  const Case cases[] = {
      {"get without params", request("skills.get"),
       R"({"id":"r1","error":{"code":-2,"message":"missing params.name"}})"},
      {"get with params not an object", request("skills.get", json::array({"x"})),
       R"({"id":"r1","error":{"code":-2,"message":"missing params.name"}})"},
      {"get with a number name", request("skills.get", json{{"name", 42}}),
       R"({"id":"r1","error":{"code":-2,"message":"missing params.name"}})"},
      {"get of a missing skill", request("skills.get", json{{"name", "nope"}}),
       R"({"id":"r1","error":{"code":-2,"message":"skill not found: nope"}})"},
      {"unknown method", request("skills.list"),
       R"({"id":"r1","error":{"code":-1,"message":"unknown skills method: skills.list"}})"},
      {"bare prefix", request("skills."),
       R"({"id":"r1","error":{"code":-1,"message":"unknown skills method: skills."}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle_skills_request(c.request).to_line(), c.line);
  }
}

}  // namespace skills_handler_test
}  // namespace tessaron::core
