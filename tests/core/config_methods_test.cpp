/*
 * Sends requests to the config methods through handle() and checks both the answer and the TOML
 * file left behind. A test mostly seeds a file in its own temp dir, sends a request that names
 * that file, then reads the file back: as bytes where it must be untouched, parsed through
 * ConfigStore where it must have changed. Errors are told apart by code: -1 for an unknown method,
 * -2 for bad params, -3 for a file that can't be read or parsed. The last parts cover waiting on
 * locks with a cancel, the default file under HOME, paths that can't exist, and changes made at
 * the same time.
 */
#include "core/config_methods/config_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config_json.h"
#include "config/config_lock.h"
#include "config/config_store.h"
#include "config/system_prompt.h"
#include "support/locking_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessaron::core::config_methods {
namespace config_methods_test {

using nlohmann::json;

// The rows below lean on these details: a comment line holding the only '#', a model with nothing
// but a name, no language, prompt, skills root or channels, and two providers that share the id
// "twin" but differ in type, so a test can tell which of them a method picked.
constexpr std::string_view kSeed = R"(# written by hand
[defaults]
provider = "p1"
model = "m1"

[[providers]]
id = "p1"
type = "anthropic"
api_key = "k1"
base_url = ""
models = [{ name = "m1" }]

[[providers]]
id = "twin"
type = "openai"
api_key = ""
base_url = ""

[[providers]]
id = "twin"
type = "google"
api_key = ""
base_url = ""
)";

// Gives each test its own temp dir, with the config file in one folder and HOME in another. A
// request that falls back to the default file therefore lands in the temp dir too, and can't be
// mistaken for one on file().
class ConfigMethodsTest : public ::testing::Test {
 protected:
  ConfigMethodsTest() : home_("HOME", (dir_ / "home").c_str()) {}

  std::filesystem::path file() const { return dir_ / "cfg" / "config.toml"; }
  void seed() const { test::write_file(file(), kSeed); }

  // Calls `method` with `params` (nullopt: none) and `config_path` added
  // to an object.
  base::Response call(const std::string& method, std::optional<json> params) const {
    // Params that are absent or not an object are sent as they are, since a missing object is
    // itself what some rows test. A config_path the caller has set is kept, which lets a test aim
    // at another file.
    if (params && params->is_object() && !params->contains("config_path")) {
      (*params)["config_path"] = file().string();
    }
    // The empty stop token never asks for a stop, so calls made this way can't be cancelled. The
    // id "7" is what the refusal test expects back.
    return handle(base::Request{"7", method, std::move(params)}, {});
  }

  // Loads with neither deadline nor cancel. A failed load is recorded as a test failure and
  // answered with a default config, so the caller's comparison still runs without touching an
  // empty result.
  config::AppConfig stored() const {
    auto loaded = config::ConfigStore(file()).load(base::WaitBounds(base::kNoDeadline, {}));
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : config::AppConfig{};
  }

  // Must stay declared before home_: members are built in this order, and home_ takes its path
  // from dir_. Destruction runs the other way, so HOME is restored before the dir goes.
  test::TempDir dir_{"config-methods"};
  test::ScopedEnv home_;
};

// One refused request. A params of nullopt means a request with no params at all, which several
// methods answer differently from an empty object: config.save says "missing params" to the first
// and "missing params.config" to the second.
struct ErrorRow {
  const char* label;
  const char* method;
  std::optional<json> params;
  std::int32_t code;
  std::string message;  // a prefix when it ends with ": "
};

TEST_F(ConfigMethodsTest, RefusalsAnswerTheirErrorAndLeaveTheFileAlone) {
  const std::vector<ErrorRow> rows = {
      {"save without params", "config.save", std::nullopt, -2, "missing params"},
      {"save without config", "config.save", json::object(), -2, "missing params.config"},
      {"save of a string", "config.save", json{{"config", "x"}}, -2, "invalid config: "},
      {"set-default without params", "config.set-default", std::nullopt, -2, "missing params"},
      {"get-provider without params", "config.get-provider", std::nullopt, -2, "missing params.id"},
      {"get-provider with a number id", "config.get-provider", json{{"id", 5}}, -2,
       "missing params.id"},
      {"get-provider of an unknown id", "config.get-provider", json{{"id", "zz"}}, -2,
       "provider not found: zz"},
      {"add-provider without params", "config.add-provider", std::nullopt, -2, "missing params"},
      {"add-provider without provider", "config.add-provider", json::object(), -2,
       "missing params.provider"},
      {"add-provider without type", "config.add-provider", json{{"provider", {{"id", "x"}}}}, -2,
       "invalid provider: "},
      {"add-provider of a taken id", "config.add-provider",
       json{{"provider", {{"id", "p1"}, {"type", "openai"}}}}, -2,
       "provider with this id already exists"},
      {"edit-provider without params", "config.edit-provider", std::nullopt, -2, "missing params"},
      {"edit-provider without id", "config.edit-provider", json{{"api_key", "k"}}, -2,
       "missing params.id"},
      {"edit-provider of an unknown id", "config.edit-provider", json{{"id", "zz"}}, -2,
       "provider not found: zz"},
      {"remove-provider without params", "config.remove-provider", std::nullopt, -2,
       "missing params.id"},
      {"remove-provider of an unknown id", "config.remove-provider", json{{"id", "zz"}}, -2,
       "provider not found: zz"},
      {"set-language without params", "config.set-language", std::nullopt, -2,
       "missing params.language"},
      {"set-language with a number", "config.set-language", json{{"language", 5}}, -2,
       "missing params.language"},
      {"set-system-prompt without prompt", "config.set-system-prompt", json::object(), -2,
       "missing params.prompt"},
      {"set-skills-root with null", "config.set-skills-root", json{{"path", nullptr}}, -2,
       "missing params.path"},
      {"get-channel without params", "config.get-channel", std::nullopt, -2, "missing params.name"},
      {"get-channel in capitals", "config.get-channel", json{{"name", "Weixin"}}, -2,
       "unknown channel: Weixin"},
      {"set-channel without params", "config.set-channel", std::nullopt, -2, "missing params"},
      {"set-channel without name", "config.set-channel", json{{"config", json::object()}}, -2,
       "missing params.name"},
      {"set-channel without config", "config.set-channel", json{{"name", "weixin"}}, -2,
       "missing params.config"},
      {"set-channel of an unknown channel", "config.set-channel",
       json{{"name", "WEIXIN"}, {"config", json::object()}}, -2, "unknown channel: WEIXIN"},
      {"unknown name", "config.get-everything", json::object(), -1,
       "unknown config method: config.get-everything"},
      {"bare prefix", "config.", std::nullopt, -1, "unknown config method: config."},
      {"letter case", "config.Load", std::nullopt, -1, "unknown config method: config.Load"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Seeded anew for each row, so a row that wrongly wrote the file can't spoil the ones after
    // it.
    seed();
    const base::Response response = call(row.method, row.params);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.id, "7");
    EXPECT_EQ(response.error->code, row.code);
    // A message ending in ": " goes on with a parser's detail that the test doesn't pin down. For
    // "invalid config: " the answer must begin with those words and be longer than them, so an
    // empty detail fails.
    if (row.message.ends_with(": ")) {
      EXPECT_TRUE(response.error->message.starts_with(row.message)) << response.error->message;
      EXPECT_GT(response.error->message.size(), row.message.size());
    } else {
      EXPECT_EQ(response.error->message, row.message);
    }
    // Compared byte for byte: rewriting the same values would already lose the hand-written
    // comment and show up here.
    EXPECT_EQ(test::read_file(file()), kSeed);
  }
}

// One accepted request, with the exact answer and a function that makes the same change to a
// parsed copy of the seed. Whatever the function doesn't touch must come through unchanged.
struct ChangeRow {
  const char* label;
  const char* method;
  json params;
  json result;
  std::function<void(config::AppConfig&)> expect;  // the seeded config, changed
};

TEST_F(ConfigMethodsTest, ChangesAreWrittenWithoutTheTemplateComments) {
  // A list of one model that gives only two of its members; the answer to the edit must show the
  // others too, as an empty capabilities list and null limits.
  const json m2 = json::array({{{"name", "m2"}, {"enabled", false}}});
  // Members of the wrong type are passed over rather than refused: provider "p2" with model 5
  // stores p2 and keeps m1. That p2 is no seeded provider doesn't matter to set-default either.
  const std::vector<ChangeRow> rows = {
      {"set-language to empty", "config.set-language", json{{"language", ""}}, "",
       [](config::AppConfig& c) { c.language = ""; }},
      {"set-system-prompt", "config.set-system-prompt", json{{"prompt", "be brief"}}, "be brief",
       [](config::AppConfig& c) { c.system_prompt = "be brief"; }},
      {"set-skills-root", "config.set-skills-root", json{{"path", "/s"}}, "/s",
       [](config::AppConfig& c) { c.skills_root = "/s"; }},
      {"set-default with nothing given", "config.set-default", json::object(),
       json{{"model", "m1"}, {"provider", "p1"}}, [](config::AppConfig&) {}},
      {"set-default of one member, the other of the wrong type", "config.set-default",
       json{{"provider", "p2"}, {"model", 5}}, json{{"model", "m1"}, {"provider", "p2"}},
       [](config::AppConfig& c) { c.defaults.provider = "p2"; }},
      {"edit-provider ignores models that are not a list", "config.edit-provider",
       json{{"id", "p1"}, {"api_key", "k2"}, {"models", "m9"}},
       json{{"id", "p1"},
            {"type", "anthropic"},
            {"api_key", "k2"},
            {"base_url", ""},
            {"models", json::array({{{"name", "m1"},
                                     {"enabled", true},
                                     {"capabilities", json::array()},
                                     {"context_window", nullptr},
                                     {"max_output_tokens", nullptr}}})}},
       [](config::AppConfig& c) { c.providers[0].api_key = "k2"; }},
      {"edit-provider ignores a list that is not models", "config.edit-provider",
       json{{"id", "p1"}, {"base_url", "http://b"}, {"models", json::array({1})}},
       json{{"id", "p1"},
            {"type", "anthropic"},
            {"api_key", "k1"},
            {"base_url", "http://b"},
            {"models", json::array({{{"name", "m1"},
                                     {"enabled", true},
                                     {"capabilities", json::array()},
                                     {"context_window", nullptr},
                                     {"max_output_tokens", nullptr}}})}},
       [](config::AppConfig& c) { c.providers[0].base_url = "http://b"; }},
      {"edit-provider replaces the models", "config.edit-provider",
       json{{"id", "twin"}, {"models", m2}},
       json{{"id", "twin"},
            {"type", "openai"},
            {"api_key", ""},
            {"base_url", ""},
            {"models", json::array({{{"name", "m2"},
                                     {"enabled", false},
                                     {"capabilities", json::array()},
                                     {"context_window", nullptr},
                                     {"max_output_tokens", nullptr}}})}},
       [](config::AppConfig& c) {
         // Only index 1, the first "twin", changes; the second keeps its google type and its empty
         // models. Editing thus differs from removing, which takes both twins and leaves p1 alone.
         config::ModelConfig model;
         model.name = "m2";
         model.enabled = false;
         c.providers[1].models = {model};
       }},
      {"remove-provider removes every provider of the id", "config.remove-provider",
       json{{"id", "twin"}}, "ok", [](config::AppConfig& c) { c.providers.resize(1); }},
      {"add-provider appends", "config.add-provider",
       json{{"provider", {{"id", "p3"}, {"type", "google"}}}}, "ok",
       [](config::AppConfig& c) {
         // Only id and type are given in the request, so the other members are expected at their
         // struct defaults, and the new provider comes after the three seeded ones.
         config::ProviderConfig provider;
         provider.id = "p3";
         provider.type = config::ProviderType::kGoogle;
         c.providers.push_back(provider);
       }},
      {"set-channel", "config.set-channel", json{{"name", "weixin"}, {"config", {{"a", 1}}}}, "ok",
       [](config::AppConfig& c) {
         // The seed has no channels, so they have to be created before weixin can be set in them.
         c.channels = config::ChannelsConfig{};
         c.channels->weixin = json{{"a", 1}};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    seed();
    // Taken from the seeded file before the call, so defaults filled in by loading are in both
    // sides of the comparison and only the row's own change can differ.
    config::AppConfig expected = stored();
    row.expect(expected);
    const base::Response response = call(row.method, row.params);
    ASSERT_TRUE(response.result) << response.error->message;
    EXPECT_EQ(*response.result, row.result);
    EXPECT_EQ(stored(), expected);
    // Holds for the row that changes nothing as well: set-default with an empty object still
    // writes the file anew, without its comment.
    EXPECT_EQ(test::read_file(file()).find('#'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The file holds API keys, so only its owner may read or write it. The mask drops the file
    // type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ConfigMethodsTest, ReadsAnswerTheStoredValuesAndKeepTheFile) {
  seed();
  struct Row {
    const char* method;
    json params;
    json result;
  };
  // Values the seed leaves out are answered as null, not as an error or an empty string. For the
  // shared id "twin" the first provider, the openai one, is answered.
  const std::vector<Row> rows = {
      {"config.get-language", json::object(), nullptr},
      {"config.get-system-prompt", json::object(), nullptr},
      {"config.get-skills-root", json::object(), nullptr},
      {"config.get-default", json::object(), json{{"model", "m1"}, {"provider", "p1"}}},
      {"config.get-channel", json{{"name", "weixin"}}, nullptr},
      {"config.get-provider", json{{"id", "twin"}},
       json{{"id", "twin"},
            {"type", "openai"},
            {"api_key", ""},
            {"base_url", ""},
            {"models", json::array()}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const base::Response response = call(row.method, row.params);
    ASSERT_TRUE(response.result) << response.error->message;
    EXPECT_EQ(*response.result, row.result);
  }
  const base::Response load = call("config.load", json::object());
  ASSERT_TRUE(load.result);
  // Loading keeps both providers of the shared id: p1 and the two twins make 3.
  EXPECT_EQ((*load.result)["providers"].size(), 3u);
  // Has to come before the set-channel below, which rewrites the file.
  EXPECT_EQ(test::read_file(file()), kSeed);

  // A channel set through the methods reads back.
  ASSERT_TRUE(
      call("config.set-channel", json{{"name", "weixin"}, {"config", {{"token", "t"}}}}).result);
  EXPECT_EQ(*call("config.get-channel", json{{"name", "weixin"}}).result, json({{"token", "t"}}));
}

TEST_F(ConfigMethodsTest, SaveReplacesTheFileWithoutReadingIt) {
  // An unclosed bracket can't be parsed, so a save that loaded the old file first would fail here.
  test::write_file(file(), "this is [not toml");
  ASSERT_EQ(*call("config.save", json{{"config", json::object()}}).result, "ok");
  EXPECT_EQ(stored(), config::AppConfig{});
  // A broken file makes every reading method fail with the parse error and
  // stays as it is.
  test::write_file(file(), "this is [not toml");
  const base::Response get = call("config.get-language", json::object());
  ASSERT_TRUE(get.error);
  EXPECT_EQ(get.error->code, -3);
  EXPECT_TRUE(get.error->message.starts_with("Parse error: ")) << get.error->message;
  EXPECT_EQ(test::read_file(file()), "this is [not toml");
}

// A method that reads or writes the file while another process keeps it
// locked, or while another change of this process holds its turn, answers
// its cancel at once with "request cancelled", the file unchanged; once the
// lock is free the same request is answered.
TEST_F(ConfigMethodsTest, ACancelEndsTheWaitForThePeersLock) {
  seed();
  // Says which of the two holders a method has to wait for. config.set-language reads, changes and
  // writes, so it waits for both; config.save only for another change's turn.
  struct Row {
    const char* method;
    json params;
    bool reads;   // waits for the peer's lock (a save by rename takes none)
    bool writes;  // waits for another change's turn
  };
  const Row rows[] = {
      {"config.load", json::object(), true, false},
      {"config.get-language", json::object(), true, false},
      {"config.set-language", json{{"language", "fr"}}, true, true},
      {"config.save", json{{"config", config::to_json(config::AppConfig{})}}, false, true},
  };
  // The first round has another process hold the file lock, the second holds this process's config
  // mutex. With the skip below that makes three cases and then two.
  for (const bool in_process : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.method) + (in_process ? ", another change's turn" : ""));
      // A method that doesn't wait for this holder would simply succeed, and there would be no
      // cancel to see.
      if (!(in_process ? row.writes : row.reads)) continue;
      // Optionals, so that each holder can be let go midway through the body. A failed ASSERT also
      // releases them, as they go out of scope.
      std::optional<test::LockingChild> peer;
      std::optional<std::unique_lock<std::mutex>> turn;
      if (in_process) {
        turn.emplace(config::config_mutex());
      } else {
        peer.emplace(file());
        // Without the lock really held, the request would be answered normally and the checks
        // below would fail for the wrong reason.
        ASSERT_TRUE(peer->locked());
      }
      json params = row.params;
      // Added by hand because call() passes no stop token, so handle() is used directly here.
      params["config_path"] = file().string();
      std::stop_source cancel;
      // Stopped before the request is even made, so the test needs no second thread and no timing:
      // a wait has to notice a token that is already stopped.
      cancel.request_stop();
      const base::Response answer =
          handle(base::Request{"7", row.method, params}, cancel.get_token());
      ASSERT_TRUE(answer.error);
      EXPECT_EQ(answer.error->code, base::kErrorFailed);
      EXPECT_EQ(answer.error->message, "request cancelled");
      EXPECT_EQ(test::read_file(file()), kSeed);
      peer.reset();
      turn.reset();
      // The token is still the stopped one. A cancel therefore counts only while the request has
      // to wait; with the lock free it runs to its end.
      EXPECT_FALSE(handle(base::Request{"7", row.method, params}, cancel.get_token()).error);
      // The request just answered may have changed the file, and the next case compares it with
      // the seed.
      test::write_file(file(), kSeed);
    }
  }
}

// The order matters: the two methods that must not create the file go first, its absence is
// checked, and only then does a read create it.
TEST_F(ConfigMethodsTest, DefaultFileIsCreatedByReadsButNotByPathOrDefaultPrompt) {
  const std::filesystem::path default_file = dir_ / "home" / ".tessaron" / "config.toml";
  const base::Response path = handle(base::Request{"1", "config.path", std::nullopt}, {});
  EXPECT_EQ(*path.result, default_file.string());
  // A config_path of the wrong type isn't refused here, and the built-in prompt is answered
  // without any file.
  const base::Response prompt =
      handle(base::Request{"1", "config.get-default-system-prompt", json{{"config_path", 5}}}, {});
  EXPECT_EQ(*prompt.result, std::string(config::default_system_prompt()));
  EXPECT_FALSE(std::filesystem::exists(default_file));

  // A config_path that is not a string means the default file.
  const base::Response language =
      handle(base::Request{"1", "config.get-language", json{{"config_path", 5}}}, {});
  EXPECT_EQ(*language.result, nullptr);
  EXPECT_TRUE(std::filesystem::exists(default_file));

  const base::Response given =
      handle(base::Request{"1", "config.path", json{{"config_path", "rel/c.toml"}}}, {});
  // A relative path comes back as given, neither made absolute nor created.
  EXPECT_EQ(*given.result, "rel/c.toml");
  EXPECT_FALSE(std::filesystem::exists("rel/c.toml"));
}

TEST_F(ConfigMethodsTest, PathBelowARegularFileFailsWithAnIoError) {
  // With a regular file where a folder is needed, the path can be neither opened nor created.
  // Unlike missing permissions, this fails for root as well.
  test::write_file(dir_ / "plain", "x");
  const std::string below = (dir_ / "plain" / "config.toml").string();
  for (const char* method :
       {"config.load", "config.get-default", "config.get-language", "config.get-system-prompt",
        "config.get-skills-root", "config.set-language", "config.set-default"}) {
    SCOPED_TRACE(method);
    // One object serves the whole list: each method takes the members it knows and ignores the
    // others. As config_path is already there, call() leaves it alone.
    const base::Response response =
        call(method, json{{"config_path", below}, {"language", "fr"}, {"id", "p1"}});
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -3);
    EXPECT_TRUE(response.error->message.starts_with("IO error: ")) << response.error->message;
  }
  // Kept out of the loop because it needs a config member; without one it would be refused as bad
  // params before reaching the file.
  const base::Response save =
      call("config.save", json{{"config_path", below}, {"config", json::object()}});
  ASSERT_TRUE(save.error);
  EXPECT_TRUE(save.error->message.starts_with("IO error: ")) << save.error->message;
}

// Each add loads the list, appends to it and writes it back. If two could overlap, both would
// start from the same list and the later write would drop the other's provider.
TEST_F(ConfigMethodsTest, ConcurrentAddsAreAllKept) {
  seed();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([this, i] {
      const json provider = {{"id", "c" + std::to_string(i)}, {"type", "openai"}};
      const base::Response response = call("config.add-provider", json{{"provider", provider}});
      EXPECT_TRUE(response.result);
    });
  }
  // Destroying the jthreads joins them, so every add is finished before the file is read.
  threads.clear();
  const config::AppConfig config = stored();
  EXPECT_EQ(config.providers.size(), 3u + 16u);
  for (int i = 0; i < 16; ++i) {
    // The count alone would miss one id stored twice in place of another, so each of c0 to c15 is
    // looked up.
    EXPECT_NE(config.get_provider("c" + std::to_string(i)), nullptr) << i;
  }
}

}  // namespace config_methods_test
}  // namespace tessaron::core::config_methods
