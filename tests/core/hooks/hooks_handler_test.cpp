/*
 * Drives the hooks.* request methods from request to answer: the tests build a Request, pass it to
 * a method directly or through handle_hooks_request, and check both the Response and the
 * configuration file left on disk. The fixture gives each test its own directory, with hooks.json
 * and config.toml side by side under home. What was written is read back with Python's tomllib
 * instead of the program's own reader, so python3 with that module must be installed. The listing
 * test changes HOME for the whole process and puts it back before its first assertion.
 */
#include "core/hooks/hooks_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_library.h"
#include "base/spawn.h"
#include "core/hooks/discovery.h"
#include "support/child_limit.h"
#include "support/temp_dir.h"

namespace tessaron::core::hooks {
namespace hooks_hooks_handler_test {

namespace fs = std::filesystem;
using base::Request;
using base::Response;
using test::read_file;
using test::write_file;

// One handler in one matcher group, so each file with this text adds exactly one entry to a
// listing.
constexpr const char* kHooks =
    R"({"hooks":{"PreToolUse":[{"matcher":"run_process","hooks":[{"type":"command","command":"echo ok"}]}]}})";

// The "hooks" table of a configuration file as Python's tomllib reads it.
nlohmann::json toml_hooks(const fs::path& file) {
  // A file without a hooks table gives None here, which json.dumps prints as null, so it compares
  // as JSON null and not as an empty object.
  const char* script =
      "import json, sys, tomllib\n"
      "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')).get('hooks')))\n";
  auto run = base::run_and_collect({.program = "python3", .args = {"-c", script, file.string()}},
                                   test::helper_limit());
  // The failure comes back as a JSON string, so a comparison with the expected object fails and
  // shows the reason in the test's output.
  if (!run || !run->status.success()) return "tomllib failed: " + (run ? run->err : "spawn");
  return nlohmann::json::parse(run->out);
}

// Without params (nullopt) the editing methods answer "missing params"; with params of the wrong
// shape they answer "missing params.key". The fixed id is the one the expected answer lines spell
// out.
Request request(std::string method, std::optional<nlohmann::json> params) {
  return Request{.id = "r1", .method = std::move(method), .params = std::move(params)};
}

// Neither config.toml nor its directory is created here, so a test that writes no file first also
// covers an edit that starts from nothing.
class HookMethodsTest : public ::testing::Test {
 protected:
  fs::path config() const { return dir_ / "home" / "config.toml"; }
  nlohmann::json params(nlohmann::json extra) const {
    // A null value turns into an object at this access, so params({}) gives an object holding just
    // config_path. An array or a string would throw here.
    extra["config_path"] = config().string();
    return extra;
  }

  test::TempDir dir_{"hooks-methods"};
};

// A parameter of the wrong type counts as absent and is no error, unlike in the methods that edit.
TEST_F(HookMethodsTest, ListReadsParamsOfTheRightTypeOnly) {
  write_file(dir_ / "home" / "hooks.json", kHooks);
  write_file(dir_ / "p" / ".tessaron" / "hooks.json", kHooks);
  // Without a usable config_path the default file under HOME is used.
  const char* old_home = ::getenv("HOME");
  // Copied before setenv runs, because the pointer from getenv need not stay valid once the
  // variable changes.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (dir_ / "fakehome").c_str(), 1);
  const Response absent = cmd_list(request("hooks.list", std::nullopt));
  const Response wrong_types =
      cmd_list(request("hooks.list", nlohmann::json{{"config_path", 1}, {"cwd", 2}}));
  const Response not_object = cmd_list(request("hooks.list", nlohmann::json("x")));
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // All three requests must fall back to the same listing: the default path, no project path
  // because no cwd was usable, and no hooks because fakehome holds no file.
  for (const Response* r : {&absent, &wrong_types, &not_object}) {
    ASSERT_TRUE(r->result);
    EXPECT_EQ((*r->result)["user_hooks_path"],
              (dir_ / "fakehome" / ".tessaron" / "hooks.json").string());
    EXPECT_FALSE(r->result->contains("project_hooks_path"));
    EXPECT_EQ((*r->result)["hooks"], nlohmann::json::array());
  }

  const Response full = cmd_list(request("hooks.list", params({{"cwd", (dir_ / "p").string()}})));
  ASSERT_TRUE(full.result);
  EXPECT_EQ(full.id, "r1");
  std::vector<std::string> keys;
  for (const auto& item : full.result->items()) keys.push_back(item.key());
  // The JSON library keeps object keys sorted, so this order is alphabetical, and comparing the
  // whole list also catches an extra member.
  EXPECT_EQ(keys, (std::vector<std::string>{"errors", "hooks", "project_hooks_path",
                                            "user_hooks_path", "warnings"}));
  // One hook comes from the user's file beside config.toml, the other from the project's file
  // under cwd.
  EXPECT_EQ((*full.result)["hooks"].size(), 2u);
}

// A hook's hash needs libcrypto: without it a listing of hooks fails with
// the loader's error, while a listing without hooks and the other methods
// are answered.
TEST_F(HookMethodsTest, WithoutLibcryptoOnlyAListingWithHooksFails) {
  // libc.so.6 can be loaded but lacks EVP_Digest, so it is the symbol lookup that fails, as the
  // expected message below says.
  base::ScopedCryptoLibrary broken(base::load_crypto_library("libc.so.6"));
  const Response empty = cmd_list(request("hooks.list", params({})));
  ASSERT_TRUE(empty.result) << empty.to_line();
  EXPECT_EQ((*empty.result)["hooks"], nlohmann::json::array());

  write_file(dir_ / "home" / "hooks.json", kHooks);
  EXPECT_EQ(
      cmd_list(request("hooks.list", params({}))).to_line(),
      R"({"id":"r1","error":{"code":-3,"message":"cannot load libc.so.6: it has no EVP_Digest"}})");
  // Trusting stores the hash it is given and computes none, so even "h" is accepted here.
  const Response trusted =
      cmd_trust(request("hooks.trust", params({{"key", "k"}, {"current_hash", "h"}})));
  EXPECT_TRUE(trusted.result) << trusted.to_line();
}

// The cases fix the order of the checks: params, then key, then the method's own member. A request
// that lacks both key and current_hash is told about the key.
TEST_F(HookMethodsTest, ParameterFaultsAreAnsweredInOrderAndWriteNothing) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<nlohmann::json> params;
    std::string message;
  };
  const std::string path = config().string();
  const Case cases[] = {
      {"trust without params", "hooks.trust", std::nullopt, "missing params"},
      {"enable without params", "hooks.set-enabled", std::nullopt, "missing params"},
      {"trust without key", "hooks.trust", nlohmann::json{{"config_path", path}},
       "missing params.key"},
      {"trust with params not an object", "hooks.trust", nlohmann::json::array(),
       "missing params.key"},
      {"enable with a numeric key", "hooks.set-enabled",
       nlohmann::json{{"config_path", path}, {"key", 1}, {"enabled", true}}, "missing params.key"},
      {"trust without hash", "hooks.trust", nlohmann::json{{"config_path", path}, {"key", "k"}},
       "missing params.current_hash"},
      {"trust with a numeric hash", "hooks.trust",
       nlohmann::json{{"config_path", path}, {"key", "k"}, {"current_hash", 5}},
       "missing params.current_hash"},
      {"enable as a string", "hooks.set-enabled",
       nlohmann::json{{"config_path", path}, {"key", "k"}, {"enabled", "true"}},
       "missing params.enabled"},
      {"enable as a number", "hooks.set-enabled",
       nlohmann::json{{"config_path", path}, {"key", "k"}, {"enabled", 1}},
       "missing params.enabled"},
  };
  for (const Case& c : cases) {
    const Response r = handle_hooks_request(request(c.method, c.params));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->code, base::kErrorInvalidRequest) << c.name;
    EXPECT_EQ(r.error->message, c.message) << c.name;
    // The cases share one directory, so a file written by one of them would fail this check for it
    // and for those after it.
    EXPECT_FALSE(fs::exists(config())) << c.name;
  }
  // The method name is judged before the params: this request has none, yet the answer is about
  // the method.
  const Response unknown = handle_hooks_request(request("hooks.remove", std::nullopt));
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code, base::kErrorUnknownMethod);
  EXPECT_EQ(unknown.error->message, "unknown hooks method: hooks.remove");
}

TEST_F(HookMethodsTest, TrustAndEnableEditOneMemberOfOneRecord) {
  write_file(dir_ / "home" / "hooks.json", kHooks);
  const nlohmann::json listed =
      (*cmd_list(request("hooks.list", params(nlohmann::json::object()))).result)["hooks"][0];
  const std::string key = listed["key"];
  const std::string hash = listed["current_hash"];
  EXPECT_EQ(listed["trust_status"], "untrusted");

  const Response disabled =
      cmd_set_enabled(request("hooks.set-enabled", params({{"key", key}, {"enabled", false}})));
  ASSERT_TRUE(disabled.result);
  // The key is pasted in unescaped, which matches only while it holds no character that JSON must
  // escape.
  EXPECT_EQ(disabled.to_line(),
            R"({"id":"r1","result":{"enabled":false,"key":")" + key + R"(","ok":true}})");
  // The comparison is exact: disabling a hook that has no record writes enabled alone and no
  // trusted_hash.
  EXPECT_EQ(toml_hooks(config()), nlohmann::json({{"state", {{key, {{"enabled", false}}}}}}));

  const Response trusted =
      cmd_trust(request("hooks.trust", params({{"key", key}, {"current_hash", hash}})));
  ASSERT_TRUE(trusted.result);
  EXPECT_EQ(trusted.to_line(), R"({"id":"r1","result":{"key":")" + key +
                                   R"(","ok":true,"trusted_hash":")" + hash + R"("}})");
  // The enabled member from the first edit must survive the second, which touches only
  // trusted_hash.
  EXPECT_EQ(toml_hooks(config()),
            nlohmann::json({{"state", {{key, {{"enabled", false}, {"trusted_hash", hash}}}}}}));

  nlohmann::json now =
      (*cmd_list(request("hooks.list", params(nlohmann::json::object()))).result)["hooks"][0];
  EXPECT_EQ(now["trust_status"], "trusted");
  // Trust and enabling are independent: a hook can be trusted and still switched off.
  EXPECT_EQ(now["enabled"], false);

  // Editing the handler in place keeps the key and makes the hook modified.
  write_file(
      dir_ / "home" / "hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"run_process","hooks":[{"type":"command","command":"echo changed"}]}]}})");
  now = (*cmd_list(request("hooks.list", params(nlohmann::json::object()))).result)["hooks"][0];
  EXPECT_EQ(now["key"], key);
  // The hash follows the command but the key does not, so the stored record is still found and no
  // longer matches; a changed key would have given "untrusted".
  EXPECT_EQ(now["trust_status"], "modified");
}

TEST_F(HookMethodsTest, AnyKeyIsStoredAndEmptyRecordsAreDropped) {
  // "stale" is a table without members, which the next save drops, while "kept" has one and stays.
  // No hooks.json exists here, so the key trusted below belongs to no hook.
  write_file(config(), "[hooks.state.\"stale\"]\n\n[hooks.state.\"kept\"]\nenabled = true\n");
  const Response r =
      cmd_trust(request("hooks.trust", params({{"key", "no such hook"}, {"current_hash", "xyz"}})));
  ASSERT_TRUE(r.result) << r.to_line();
  EXPECT_EQ(toml_hooks(config()),
            nlohmann::json(
                {{"state",
                  {{"kept", {{"enabled", true}}}, {"no such hook", {{"trusted_hash", "xyz"}}}}}}));
}

TEST_F(HookMethodsTest, AConfigurationThatFailsToLoadIsLeftUntouched) {
  const std::string broken = "[hooks\nthis is not toml\n";
  write_file(config(), broken);
  const Request requests[] = {
      request("hooks.trust", params({{"key", "k"}, {"current_hash", "h"}})),
      request("hooks.set-enabled", params({{"key", "k"}, {"enabled", true}})),
  };
  for (const Request& req : requests) {
    const Response r = handle_hooks_request(req);
    ASSERT_TRUE(r.error) << req.method;
    EXPECT_EQ(r.error->code, base::kErrorFailed);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // parser's own detail open.
    EXPECT_EQ(r.error->message.rfind("failed to load config: Parse error: ", 0), 0u)
        << r.error->message;
    EXPECT_EQ(read_file(config()), broken);
  }
}

// File calls that fail every rename, so no save can complete.
class NoRenameOps : public config::ConfigFileOps {
 public:
  // Follows the contract of rename(2): -1 with the reason in errno, which must be set before
  // returning.
  int rename(const char*, const char*) override {
    errno = EROFS;
    return -1;
  }
};

TEST_F(HookMethodsTest, ASaveThatFailsIsReported) {
  // An empty file loads without error, so the failure below can come only from the save.
  write_file(config(), "");
  NoRenameOps ops;
  const Response r =
      cmd_trust(request("hooks.trust", params({{"key", "k"}, {"current_hash", "h"}})), ops);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, base::kErrorFailed);
  EXPECT_EQ(r.error->message.rfind("failed to save config: IO error: ", 0), 0u) << r.error->message;
  // New content reaches config.toml only by the rename, so the old file must remain as it was.
  EXPECT_EQ(read_file(config()), "");
}

// An edit reads the file, changes one record and writes the whole back. If two edits overlapped,
// the later save would drop the other's record, so they have to run one after another.
TEST_F(HookMethodsTest, ConcurrentEditsLoseNothing) {
  constexpr int kThreads = 50;
  // Sized before the threads start: each writes its own element and the vector does not grow, so
  // no lock is needed.
  std::vector<Response> answers(kThreads);
  {
    // Leaving this block joins the threads, so the answers and the file are read only after the
    // last edit.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const std::string key = "key-" + std::to_string(i);
        // Even numbers trust and odd ones disable, 25 of each, so the two methods also compete
        // with each other.
        answers[i] =
            i % 2 == 0
                ? cmd_trust(request("hooks.trust", params({{"key", key}, {"current_hash", "h"}})))
                : cmd_set_enabled(
                      request("hooks.set-enabled", params({{"key", key}, {"enabled", false}})));
      });
    }
  }
  for (const Response& r : answers) EXPECT_TRUE(r.result) << r.to_line();
  const nlohmann::json state = toml_hooks(config())["state"];
  // A lost edit would leave fewer than 50 records here; the loop below then checks that each holds
  // its own member and no other.
  ASSERT_EQ(state.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    const nlohmann::json expected =
        i % 2 == 0 ? nlohmann::json{{"trusted_hash", "h"}} : nlohmann::json{{"enabled", false}};
    EXPECT_EQ(state["key-" + std::to_string(i)], expected) << i;
  }
}

}  // namespace hooks_hooks_handler_test
}  // namespace tessaron::core::hooks
