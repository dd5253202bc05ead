// The path parameters of every request, as the dispatcher holds them: a NUL
// byte refused in every profile, and under the cloud profile the stores,
// deletions, migrations and Python runtimes kept inside their default roots,
// before any handler reads, creates or removes anything.

#include "core/path_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessaron::core {
namespace path_params_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Built by count because a literal "\0" converted to a string would stop at its first byte and
// give an empty string, leaving the paths below without any NUL.
const std::string kNul(1, '\0');

// Areas that only note which methods reached them.
AreaHandlers recording_areas(std::vector<std::string>& reached) {
  // The list is captured by reference and must outlive the handlers; the lambda itself is copied
  // into each area, so the copies all append to the same list. The success response lets a test
  // tell a routed request from a refused one.
  auto note = [&reached](const base::Request& r) {
    reached.push_back(r.method);
    return base::Response::ok(r.id, "reached");
  };
  AreaHandlers areas;
  areas.backup = [note](const base::Request& r, const SecurityContext&) { return note(r); };
  areas.config = [note](const base::Request& r, OptionalStopToken) { return note(r); };
  areas.hooks = note;
  areas.images = [note](const base::Request& r, OptionalStopToken) { return note(r); };
  areas.ocr = [note](const base::Request& r, OptionalStopToken) { return note(r); };
  areas.python_runtime = note;
  areas.session = [note](const base::Request& r, OptionalStopToken, const SecurityContext*,
                         RuntimeProfile) { return note(r); };
  areas.skills = note;
  areas.temporal = note;
  areas.tool = [note](const base::Request& r, RuntimeProfile, OptionalStopToken,
                      const SecurityContext*, AnswerOnce*) { return note(r); };
  areas.weixin = [note](const base::Request& r, OptionalStopToken) { return note(r); };
  areas.permission = [note](const base::Request& r, const SecurityContext*) { return note(r); };
  return areas;
}

// `name`'s value holding `path`, in the shape its methods read.
json path_value(const std::string& name, const std::string& path) {
  // The tested path comes second, after a harmless entry, so a check that looked only at the first
  // element would miss it.
  if (name == "extra_dirs") return json::array({"skills", path});
  // This yields an array with one object whose "dir" holds the path, so the check has to look
  // inside the objects as well as at plain strings.
  if (name == "commands_dirs") return json::array({{{"dir", path}, {"source", "project"}}});
  return path;
}

// Every path parameter of every method that reads one: with a NUL byte the
// request is refused and no area sees it; without, the same request is
// routed.
TEST(PathParams, ANulByteInAnyPathParameterOfAnyMethodIsRefusedBeforeRouting) {
  // Each row stands for the product of its two lists: two methods with three parameters give six
  // cases, and every case sends one refused and one accepted request.
  struct Row {
    std::vector<std::string> methods;
    std::vector<std::string> params;
  };
  const std::vector<Row> rows = {
      {{"config.load", "config.save", "config.path", "config.get-default", "config.set-default",
        "config.get-provider", "config.add-provider", "config.edit-provider",
        "config.remove-provider", "config.get-language", "config.set-language",
        "config.get-system-prompt", "config.set-system-prompt", "config.get-skills-root",
        "config.get-channel", "config.set-channel"},
       {"config_path"}},
      {{"config.set-skills-root"}, {"config_path", "path"}},
      {{"hooks.list"}, {"config_path", "cwd"}},
      {{"hooks.trust", "hooks.set-enabled"}, {"config_path"}},
      {{"session.list", "session.load", "session.load-records", "session.exists", "session.append",
        "session.append-all", "session.edit-message", "session.delete-message", "session.fork",
        "session.load-compaction", "session.save-compaction", "session.backfill-record-ids",
        "session.delete", "session.list-delete-states", "session.prompt-history-step"},
       {"sessions_dir", "images_dir"}},
      {{"session.delete-intent"}, {"sessions_dir", "images_dir", "scratch_root"}},
      {{"session.migrate-legacy-store"},
       {"legacy_sessions_dir", "legacy_images_dir", "target_sessions_dir", "target_images_dir"}},
      {{"images.save", "images.delete-conversation"}, {"images_dir"}},
      {{"images.resolve-ref"}, {"images_dir", "ref"}},
      {{"skills.discover", "skills.get"},
       {"user_dir", "project_dir", "extra_dirs", "commands_dirs"}},
      {{"tool.execute", "tool.list"}, {"cwd", "workspace", "runtime_cwd"}},
      {{"ocr.status", "ocr.check", "ocr.install"}, {"cwd"}},
      {{"ocr.recognize"}, {"cwd", "path"}},
      {{"python-runtime.status", "python-runtime.prepare", "python-runtime.abandon"},
       {"cwd", "workspace", "runtime_cwd"}},
      {{"backup.begin-turn", "backup.list-turns", "backup.rollback"}, {"workspace"}},
  };
  std::vector<std::string> reached;
  const AreaHandlers areas = recording_areas(reached);
  for (const Row& row : rows) {
    for (const std::string& method : row.methods) {
      for (const std::string& param : row.params) {
        SCOPED_TRACE(method + " " + param);
        // Builds the request with a single path parameter, so the refusal can only concern that
        // one. The unrestricted profile keeps the cloud confinement out of the result.
        auto request = [&](const std::string& path) {
          return handle_with_profile(
              base::Request{"n", method,
                            json{{"session_id", "s"}, {param, path_value(param, path)}}},
              kUnrestrictedProfile, SecurityContext{}, std::nullopt, areas);
        };
        // The previous case ends with an accepted request that left its method in the list;
        // without clearing, the emptiness check below would fail.
        reached.clear();
        // Read as a C string this path would end at "/tmp/real", while the whole string names
        // another place. That difference is why the byte is refused instead of being passed on.
        const base::Response refused = request("/tmp/real" + kNul + "/../other");
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->code, -2);
        // The message names the parameter itself even when the byte sits inside a list or a nested
        // object, as with extra_dirs and commands_dirs.
        EXPECT_EQ(refused.error->message, "invalid params." + param + ": contains a NUL byte");
        EXPECT_TRUE(reached.empty());
        // The same path without the NUL is accepted, which shows that the ".." in it was not the
        // cause of the refusal.
        EXPECT_TRUE(request("/tmp/real/../other").result);
        EXPECT_EQ(reached, std::vector<std::string>{method});
      }
    }
  }
}

// A temporary directory holding the home whose ".tessaron" folder gives the
// default roots; no images directory comes from the environment.
class PathParamsHome : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration: home is built from dir, and the
  // environment variable from home. Moving one above what it depends on would read an object not
  // yet constructed.
  test::TempDir dir{"path-params"};
  const fs::path home = dir / "home";
  const fs::path tessaron = home / ".tessaron";
  const test::ScopedEnv home_env{"HOME", home.c_str()};
  const test::ScopedEnv images_env{"TESSARON_IMAGES_DIR", nullptr};
};

// The faults as a host met them: with the real handlers, a NUL byte cut the
// path, so a file before it was read, created or listed.
TEST_F(PathParamsHome, NulPathsReadCreateAndRemoveNothing) {
  // Real files are placed where a path cut at the NUL would land, such as "A/real.toml" for
  // "A/real.toml", NUL, ".other". A handler that used the cut path would find something to read or
  // remove instead of failing by chance.
  const fs::path a = dir / "A";
  test::write_file(a / "real.toml", "language = \"fr\"\n");
  test::write_file(a / "hooks.json", "{}");
  test::write_file(a / ".tessaron" / "hooks.json", "{}");
  test::write_file(a / "scratch" / "p" / "source.txt", "keep");
  const std::string at = a.string() + "/";
  const json message = {{"role", "user"}, {"content", "hi"}};
  struct Row {
    const char* method;
    json params;
    const char* param;
  };
  // The rows cover reading, creating and removing, and each names the one parameter that carries
  // the NUL. The other paths in a row are clean, so the parameter named in the message shows which
  // value was caught.
  const Row rows[] = {
      {"config.get-language", {{"config_path", at + "real.toml" + kNul + ".other"}}, "config_path"},
      {"config.load", {{"config_path", at + "new.toml" + kNul + "junk"}}, "config_path"},
      {"config.set-skills-root",
       {{"config_path", at + "real.toml"}, {"path", at + "skills" + kNul + "x"}},
       "path"},
      {"hooks.list", {{"config_path", at + "real.toml" + kNul}}, "config_path"},
      {"hooks.list", {{"cwd", at + ".tessaron/hooks.json" + kNul}}, "cwd"},
      {"session.append",
       {{"sessions_dir", at + "sd" + kNul + "x"}, {"session_id", "s"}, {"message", message}},
       "sessions_dir"},
      {"images.save",
       {{"images_dir", at + "img" + kNul + "x"},
        {"conversation_id", "c"},
        {"media_type", "image/png"},
        {"data", "QUJD"}},
       "images_dir"},
      {"session.delete-intent",
       {{"sessions_dir", at + "sessions"},
        {"session_ids", {"p"}},
        {"abandon_scratch", true},
        {"scratch_root", at + "scratch" + kNul + "x"}},
       "scratch_root"},
      {"session.migrate-legacy-store",
       {{"legacy_sessions_dir", at + "old"},
        {"legacy_images_dir", at + "old-images"},
        {"target_sessions_dir", at + "new" + kNul + "x"},
        {"target_images_dir", at + "new-images"}},
       "target_sessions_dir"},
  };
  // Taken after the fixture files are written, so any difference at the end comes from the
  // requests.
  const auto before = test::tree_snapshot(dir.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.param);
    // No areas are passed, so an accepted request would run the real handlers and act on the disk;
    // the snapshot comparison means something only because of this.
    const base::Response response =
        handle_with_profile(base::Request{"n", row.method, row.params}, kUnrestrictedProfile,
                            std::nullopt, std::nullopt);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -2);
    EXPECT_EQ(response.error->message,
              "invalid params." + std::string(row.param) + ": contains a NUL byte");
  }
  EXPECT_EQ(test::tree_snapshot(dir.path()), before);
}

// A cloud caller cannot point a store, a deletion, a migration or a Python
// runtime elsewhere: "<images_dir>/<session>" or "<scratch_root>/<session>"
// would be removed wherever that is, a legacy tree copied into the store, a
// target tree written anywhere, an environment run from anywhere.
TEST_F(PathParamsHome, CloudPathsOutsideTheirRootsAreRefusedBeforeAnythingIsTouched) {
  // The deletions below use the session name "Documents", so with "outside" as the store the
  // folder "outside/Documents" is what they would remove. The file in it makes such a loss visible
  // in the snapshot.
  const fs::path outside = dir / "outside";
  test::write_file(outside / "Documents" / "keep.txt", "x");
  const fs::path ws = dir / "ws";
  // Pairs a default root with the word its refusal message uses, so the expected text is built
  // from the same entry as the paths.
  struct Root {
    fs::path path;
    std::string what;
  };
  const Root sessions{tessaron / "sessions", "sessions"};
  const Root images{tessaron / "images", "images"};
  const Root scratch{tessaron / "scratch", "scratch"};
  // Each root holds a link out of it.
  for (const fs::path& root : {sessions.path, images.path, scratch.path, ws}) {
    fs::create_directories(root);
    // The link's own path lies below the root, so comparing path prefixes would accept it; only
    // resolving the link shows that it leads outside.
    fs::create_directory_symlink(outside, root / "out");
  }
  // The four directories all start inside their roots. Each migration row then replaces just one
  // of them, which ties the refusal to that parameter.
  const json migrate = {{"legacy_sessions_dir", (sessions.path / "old").string()},
                        {"legacy_images_dir", (images.path / "old").string()},
                        {"target_sessions_dir", sessions.path.string()},
                        {"target_images_dir", images.path.string()}};
  struct Param {
    const char* method;
    json params;
    const char* name;
    // Null marks runtime_cwd, which is confined to the workspace or the scratch directory rather
    // than to one store, and has its own message.
    const Root* root;
  };
  const Param params[] = {
      {"session.delete", {{"session_id", "Documents"}}, "sessions_dir", &sessions},
      {"session.delete", {{"session_id", "Documents"}}, "images_dir", &images},
      {"session.delete-intent",
       {{"session_ids", {"Documents"}}, {"abandon_scratch", true}},
       "scratch_root",
       &scratch},
      {"session.migrate-legacy-store", migrate, "legacy_sessions_dir", &sessions},
      {"session.migrate-legacy-store", migrate, "legacy_images_dir", &images},
      {"session.migrate-legacy-store", migrate, "target_sessions_dir", &sessions},
      {"session.migrate-legacy-store", migrate, "target_images_dir", &images},
      {"tool.execute",
       {{"name", "ls"}, {"cwd", ws.string()}, {"workspace", ws.string()}},
       "runtime_cwd",
       nullptr},
  };
  const auto before = test::tree_snapshot(dir.path());
  for (const Param& param : params) {
    const fs::path root = param.root ? param.root->path : ws;
    const std::string refusal =
        param.root ? "params." + std::string(param.name) + " must lie inside the default " +
                         param.root->what + " directory in cloud profile"
                   : "params.runtime_cwd must lie inside the workspace or the default scratch "
                     "directory in cloud profile";
    // In "root/sub/../../../outside" the first ".." cancels "sub" and the other two climb above
    // the root, although the text begins with the root. The relative path "outside" is refused as
    // well, since it is not taken as lying below the root.
    const std::pair<const char*, fs::path> ways[] = {
        {"outside", outside},
        {"through a link", root / "out"},
        {"climbing out", root / "sub" / ".." / ".." / ".." / "outside"},
        {"relative", "outside"},
    };
    for (const auto& [way, path] : ways) {
      SCOPED_TRACE(std::string(param.method) + " " + param.name + " " + way);
      json request = param.params;
      // Written into a copy of the row's parameters, adding the key or replacing the valid value
      // from the migration set, so the next way starts again from the unchanged row.
      request[param.name] = path.string();
      // The real handlers stand behind this call too, so a path let through by mistake would
      // change the tree and not merely miss an error.
      const base::Response response = handle_with_profile(
          base::Request{"d", param.method, request}, kCloudProfile, std::nullopt, std::nullopt);
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, -2);
      EXPECT_EQ(response.error->message, refusal);
    }
  }
  EXPECT_EQ(test::tree_snapshot(dir.path()), before);
}

// A configuration file is made from the template when missing: under the
// cloud profile it may only be a file directly in the configuration
// directory, never one in a store or a skill below it, and never one the
// runtime keeps there for itself, whether it exists yet or not, by its
// name or through a link.
TEST_F(PathParamsHome, CloudConfigPathIsAFileDirectlyInTheConfigurationDirectory) {
  fs::create_directories(tessaron / "skills" / "inj");
  fs::create_directories(tessaron / "images");
  fs::create_directory_symlink(tessaron / "skills" / "inj", tessaron / "inj-link");
  // The target file is never created, so this link dangles. It must still be judged by where it
  // points, because creating the configuration through it would write into the skill's folder.
  fs::create_symlink(tessaron / "skills" / "inj" / "SKILL.md", tessaron / "file-link.toml");
  // This link leads to the configuration directory itself, so a file reached through it is still
  // directly inside and is allowed, unlike one reached through "inj-link".
  fs::create_directory_symlink(tessaron, dir / "alias");
  test::write_file(tessaron / "hooks.json", "{\"hooks\":{}}");
  fs::create_symlink(tessaron / "hooks.json", tessaron / "work-link.toml");
  // Names a lock file other than the default one. The table expects both "host.lock" and
  // "tessaron.lock" to be refused, so setting the variable does not free the default name.
  const test::ScopedEnv lock_env{"TESSARON_LOCK_FILE", (tessaron / "host.lock").c_str()};
  struct Row {
    const char* name;
    fs::path path;
    bool allowed;
    // Left null, a refused row expects the general message about lying outside the configuration
    // directory. When set, it is the name of the entry itself, not of the link used:
    // "work-link.toml" is reported as "hooks.json".
    const char* own = nullptr;  // refused as this entry of the runtime's own
  };
  // Reserved names are matched whole, so "hooks.json.toml" passes while "hooks.json" does not.
  // Paths are resolved before the parent is compared: "skills/../work.toml" counts as directly
  // inside, whereas "b/c.toml" is one level too deep even though its folder does not exist.
  const Row rows[] = {
      {"the user hooks file", tessaron / "hooks.json", false, "hooks.json"},
      {"a link beside it to the hooks file", tessaron / "work-link.toml", false, "hooks.json"},
      {"the default lock, missing", tessaron / "tessaron.lock", false, "tessaron.lock"},
      {"the lock the environment names", tessaron / "host.lock", false, "host.lock"},
      {"the checkpoint folder, missing", tessaron / "checkpoints", false, "checkpoints"},
      {"a save's copy", tessaron / "config.toml.before-save", false, "config.toml.before-save"},
      {"a name that only starts like one", tessaron / "hooks.json.toml", true},
      {"the default file", tessaron / "config.toml", true},
      {"another file beside it", tessaron / "work.toml", true},
      {"a file beside it through a linked directory", dir / "alias" / "work.toml", true},
      {"a folded path to a file beside it", tessaron / "skills" / ".." / "work.toml", true},
      {"a skill's file", tessaron / "skills" / "inj" / "SKILL.md", false},
      {"a conversation's image folder", tessaron / "images" / "conv9", false},
      {"a new folder's file", tessaron / "b" / "c.toml", false},
      {"a file through a linked folder", tessaron / "inj-link" / "SKILL.md", false},
      {"a link beside it to a skill's file", tessaron / "file-link.toml", false},
      {"the directory itself", tessaron, false},
      {"a store's folder", tessaron / "images", false},
      {"outside", dir / "config.toml", false},
  };
  std::vector<std::string> reached;
  const AreaHandlers areas = recording_areas(reached);
  const auto before = test::tree_snapshot(dir.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json params = {{"config_path", row.path.string()}};
    // The first test does not list config_path among the parameters of session.list, yet it is
    // checked here as well: the confinement goes by the parameter's name and not by the method.
    const base::Response response =
        handle_with_profile(base::Request{"c", "session.list", params}, kCloudProfile, std::nullopt,
                            std::nullopt, areas);
    if (row.allowed) {
      // The message is read only if the expectation fails, so a successful response without an
      // error is not dereferenced.
      EXPECT_TRUE(response.result) << response.error->message;
    } else {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, -2);
      EXPECT_EQ(response.error->message,
                row.own ? "params.config_path must name a configuration file, not the "
                          "runtime's own \"" +
                              std::string(row.own) + "\", in cloud profile"
                        : std::string("params.config_path must lie inside the default "
                                      "configuration directory in cloud profile"));
    }
  }
  // Several rows name files that do not exist, and the recording areas create nothing, so an
  // unchanged tree shows that the path check itself neither creates files nor follows a link to
  // write one.
  EXPECT_EQ(test::tree_snapshot(dir.path()), before);

  // Outside the cloud profile the host may name any file.
  const base::Response unrestricted = handle_with_profile(
      base::Request{"c", "session.list", json{{"config_path", (tessaron / "hooks.json").string()}}},
      kUnrestrictedProfile, std::nullopt, std::nullopt, areas);
  // The path used here is the hooks file, the same one the first row refuses under the cloud
  // profile, so the profile alone makes the difference.
  EXPECT_TRUE(unrestricted.result);
}

// Inside their roots the same parameters pass; outside the cloud profile
// nothing is confined.
TEST_F(PathParamsHome, CloudPathsInsideTheirRootsPass) {
  const fs::path ws = dir / "ws";
  // Only the workspace is created. The default roots stay missing, and the alias link points at a
  // directory that does not exist, so the checks have to work on paths that cannot yet be fully
  // resolved.
  fs::create_directories(ws);
  fs::create_directory_symlink(tessaron, dir / "alias");
  struct Row {
    const char* name;
    json params;
  };
  // Roots themselves are allowed, not just what lies below them: "a/.." folds back to the
  // workspace and "images/../images" to the images root. Without a workspace parameter, cwd takes
  // its place as the limit for runtime_cwd.
  const Row rows[] = {
      {"sessions_dir a store below the root",
       {{"sessions_dir", (tessaron / "sessions/a").string()}}},
      {"images_dir the root through a link", {{"images_dir", (dir / "alias/images").string()}}},
      {"scratch_root the root", {{"scratch_root", (tessaron / "scratch").string()}}},
      {"legacy and target dirs",
       {{"legacy_sessions_dir", (tessaron / "sessions/old").string()},
        {"legacy_images_dir", (tessaron / "images/old").string()},
        {"target_sessions_dir", (tessaron / "sessions").string()},
        {"target_images_dir", (tessaron / "images/../images").string()}}},
      {"config_path the default file", {{"config_path", (tessaron / "config.toml").string()}}},
      {"config_path another file beside it", {{"config_path", (tessaron / "c.toml").string()}}},
      {"runtime_cwd below the workspace",
       {{"workspace", ws.string()}, {"runtime_cwd", (ws / "venv-home").string()}}},
      {"runtime_cwd below cwd without a workspace",
       {{"cwd", ws.string()}, {"runtime_cwd", (ws / "a/..").string()}}},
      {"runtime_cwd a session scratch directory",
       {{"cwd", ws.string()}, {"runtime_cwd", (tessaron / "scratch/s1").string()}}},
  };
  std::vector<std::string> reached;
  const AreaHandlers areas = recording_areas(reached);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each set of parameters goes through two methods from different areas, so acceptance does not
    // depend on which area would read them.
    for (const char* method : {"session.list", "tool.execute"}) {
      const base::Response response = handle_with_profile(
          base::Request{"p", method, row.params}, kCloudProfile, std::nullopt, std::nullopt, areas);
      EXPECT_TRUE(response.result) << response.error->message;
    }
  }
  // Unrestricted, any place is the caller's to name.
  const json anywhere = {{"sessions_dir", "/"},    {"images_dir", "/"},
                         {"scratch_root", "/srv"}, {"config_path", "/etc/x.toml"},
                         {"runtime_cwd", "/"},     {"target_sessions_dir", "/srv"}};
  // One request carries several places that the cloud profile would refuse. The recording areas
  // answer it, so nothing is touched at those locations even though the request is accepted.
  EXPECT_TRUE(handle_with_profile(base::Request{"p", "session.list", anywhere},
                                  kUnrestrictedProfile, std::nullopt, std::nullopt, areas)
                  .result);
  // Accepting a path must not create its default root: the configuration directory was missing at
  // the start and is still missing after every request.
  EXPECT_FALSE(fs::exists(tessaron));
}

}  // namespace path_params_test
}  // namespace tessaron::core
