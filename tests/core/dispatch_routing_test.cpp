#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "core/chat/output.h"
#include "core/dispatch.h"
#include "core/permission/broker.h"
#include "core/session_standing.h"
#include "session/deletion.h"
#include "session/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/files/write_edit_tools.h"
#include "tools/tool_result_text.h"

namespace tessaron::core {
namespace dispatch_routing_test {

using nlohmann::json;

// What a recording handler saw.
struct Reached {
  std::string area;
  bool token = false;
  bool context = false;
  std::optional<RuntimeProfile> profile{};
};

// Recording handlers behind every area: each answers {"area": name} and
// notes what it was handed.
class Recorder {
 public:
  Recorder() {
    auto plain = [this](const char* area) {
      return [this, area](const base::Request& r) { return note(r, {area}); };
    };
    auto with_token = [this](const char* area) {
      return [this, area](const base::Request& r, OptionalStopToken token) {
        return note(r, {area, token.has_value()});
      };
    };
    areas.backup = [this](const base::Request& r, const SecurityContext&) {
      return note(r, {"backup", false, true});
    };
    areas.config = with_token("config");
    areas.hooks = plain("hooks");
    areas.images = with_token("images");
    areas.ocr = with_token("ocr");
    areas.python_runtime = plain("python-runtime");
    areas.session = [this](const base::Request& r, OptionalStopToken token,
                           const SecurityContext* context, RuntimeProfile profile) {
      return note(r, {"session", token.has_value(), context != nullptr, profile});
    };
    areas.skills = plain("skills");
    areas.temporal = plain("temporal");
    areas.tool = [this](const base::Request& r, RuntimeProfile profile, OptionalStopToken token,
                        const SecurityContext* context, AnswerOnce*) {
      return note(r, {"tool", token.has_value(), context != nullptr, profile});
    };
    areas.weixin = with_token("weixin");
    areas.permission = [this](const base::Request& r, const SecurityContext* context) {
      return note(r, {"permission", false, context != nullptr});
    };
  }

  base::Response note(const base::Request& r, Reached reached) {
    seen.push_back(reached);
    return base::Response::ok(r.id, json{{"area", reached.area}});
  }

  AreaHandlers areas;
  std::vector<Reached> seen;
};

struct Row {
  const char* method;
  bool cloud = false;
  bool context = false;
  // Either the area reached or the exact answer.
  std::optional<Reached> area;
  std::optional<std::int32_t> code{};
  std::string text{};  // the error message, or the result string
};

Reached at(const char* area, bool token = false, bool context = false,
           std::optional<RuntimeProfile> profile = std::nullopt) {
  return {area, token, context, profile};
}

TEST(DispatchRouting, MethodProfileAndContextDecideWhereARequestGoes) {
  const std::vector<Row> rows = {
      {"ping", false, false, std::nullopt, std::nullopt, "pong"},
      {"ping", true, true, std::nullopt, std::nullopt, "pong"},
      {"version", true, false, std::nullopt, std::nullopt, "0.2.1"},
      {"Ping", false, false, std::nullopt, -1, "unknown method: Ping"},
      {"ping ", false, false, std::nullopt, -1, "unknown method: ping "},
      {"", false, false, std::nullopt, -1, "unknown method: "},
      {"permission.respond", false, false, at("permission")},
      {"permission.respond", true, true, at("permission", false, true)},
      {"permission.set_hold", false, true, at("permission", false, true)},
      {"permission.set_yolo_mode", false, true, at("permission", false, true)},
      {"permission.get_yolo_mode", false, false, at("permission")},
      {"permission.grant_session", false, true, at("permission", false, true)},
      {"permission.set_hold", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: permission.set_hold"},
      {"permission.grant_session", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: permission.grant_session"},
      {"permission.revoke", false, true, std::nullopt, -1, "unknown method: permission.revoke"},
      {"permission.", false, true, std::nullopt, -1, "unknown method: permission."},
      {"Permission.respond", false, true, std::nullopt, -1, "unknown method: Permission.respond"},
      {"backup.list-turns", false, false, std::nullopt, -3, "security context not available"},
      {"backup.begin-turn", false, true, at("backup", false, true)},
      {"backup.", false, true, at("backup", false, true)},
      {"backup.rollback", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: backup.rollback"},
      {"config.load", false, false, at("config")},
      {"config.", false, false, at("config")},
      {"config.load", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: config.load"},
      {"hooks.list", false, true, at("hooks")},
      {"images.save", false, true, at("images")},
      {"ocr.", false, false, at("ocr")},
      {"ocr.status", false, true, at("ocr")},
      {"OCR.status", false, false, std::nullopt, -1, "unknown method: OCR.status"},
      {"ocr.check", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: ocr.check"},
      {"python-runtime.status", false, false, at("python-runtime")},
      {"python-runtime.nope", false, false, at("python-runtime")},
      {"python-runtime.prepare", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: python-runtime.prepare"},
      {"session.list", false, false, at("session", false, false, kUnrestrictedProfile)},
      {"session.list", true, true, at("session", false, true, kCloudProfile)},
      {"session.", true, false, at("session", false, false, kCloudProfile)},
      {"sessions.list", false, false, std::nullopt, -1, "unknown method: sessions.list"},
      {"skills.discover", false, false, at("skills")},
      {"skills.get", true, false, std::nullopt, -1,
       "method is not allowed in cloud profile: skills.get"},
      {"temporal.resolve", true, true, at("temporal")},
      {"temporal.", false, false, at("temporal")},
      {"tool.execute", true, true, at("tool", false, true, kCloudProfile)},
      {"tool.list", false, false, at("tool", false, false, kUnrestrictedProfile)},
      {"tool.update", true, true, at("tool", false, true, kCloudProfile)},
      {"tool.respond", false, false, at("tool", false, false, kUnrestrictedProfile)},
      {"weixin.normalize-config", false, false, at("weixin")},
      {"weixin.poll-once", true, true, std::nullopt, -1,
       "method is not allowed in cloud profile: weixin.poll-once"},
      {"agent.start", false, false, std::nullopt, -1, "unknown method: agent.start"},
      {"agent.start", true, true, std::nullopt, -1, "unknown method: agent.start"},
      {"agent.", false, false, std::nullopt, -1, "unknown method: agent."},
      {"agent.cancel", true, true, std::nullopt, -1, "unknown method: agent.cancel"},
      {"request.cancel", false, true, std::nullopt, -1, "unknown method: request.cancel"},
  };
  const SecurityContext context{};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + (row.cloud ? " cloud" : " local") +
                 (row.context ? " with context" : ""));
    Recorder recorder;
    base::Request request{"r1", row.method, json{{"x", 1}}};
    const base::Response response = handle_with_profile(
        request, row.cloud ? kCloudProfile : kUnrestrictedProfile,
        row.context ? std::optional(context) : std::nullopt, std::nullopt, recorder.areas);
    EXPECT_EQ(response.id, "r1");
    if (row.area) {
      ASSERT_EQ(recorder.seen.size(), 1u);
      const Reached& seen = recorder.seen[0];
      EXPECT_EQ(seen.area, row.area->area);
      EXPECT_EQ(seen.context, row.area->context);
      EXPECT_EQ(seen.token, false);
      if (row.area->profile) {
        EXPECT_EQ(seen.profile, row.area->profile);
      }
      continue;
    }
    EXPECT_TRUE(recorder.seen.empty());
    if (row.code) {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, *row.code);
      EXPECT_EQ(response.error->message, row.text);
    } else {
      ASSERT_TRUE(response.result);
      EXPECT_EQ(*response.result, row.text);
    }
  }
}

TEST(DispatchRouting, TheTokenReachesOnlyTheAreasThatTakeIt) {
  std::stop_source source;
  for (const char* method :
       {"images.save", "ocr.recognize", "session.append", "tool.execute", "config.load",
        "hooks.list", "python-runtime.prepare", "skills.get", "temporal.resolve", "weixin.x"}) {
    SCOPED_TRACE(method);
    Recorder recorder;
    (void)handle_with_profile(base::Request{std::nullopt, method, std::nullopt},
                              kUnrestrictedProfile, SecurityContext{}, source.get_token(),
                              recorder.areas);
    ASSERT_EQ(recorder.seen.size(), 1u);
    const std::string area = recorder.seen[0].area;
    const bool takes_token = area == "config" || area == "images" || area == "ocr" ||
                             area == "session" || area == "tool" || area == "weixin";
    EXPECT_EQ(recorder.seen[0].token, takes_token);
  }
}

TEST(DispatchRouting, StreamingAndCancellableNames) {
  for (const char* name : {"agent.", "agent.start", "agent.chat", "agent.cancel"}) {
    EXPECT_TRUE(is_streaming_method(name)) << name;
  }
  for (const char* name : {"agent", "Agent.start", "tool.execute", " agent.start"}) {
    EXPECT_FALSE(is_streaming_method(name)) << name;
  }
  // One of each family whose calls can wait (OCR, images, tools, session
  // writes, the gateway, the configuration file); each family's cancel is
  // tried where it waits (ConfigMethodsTest, the session and OCR tests).
  for (const char* name :
       {"ocr.recognize", "images.save", "tool.execute", "session.append", "session.delete",
        "weixin.poll-live-once", "config.load", "config.set-channel"}) {
    EXPECT_TRUE(is_cancellable_method(name)) << name;
  }
  for (const char* name :
       {"ocr.status", "tool.list", "session.list", "session.load", "images.resolve-ref",
        "Tool.execute", "tool.execute ", "agent.start", "weixin.poll-once",
        "weixin.run-transport-sequence", "Weixin.poll-live-once", "config.path",
        "config.get-default-system-prompt", "config.", "Config.load"}) {
    EXPECT_FALSE(is_cancellable_method(name)) << name;
  }
  for (const char* name : {"ping", "version"}) EXPECT_TRUE(is_immediate_method(name)) << name;
  for (const char* name : {"Ping", "ping ", "version.", "permission.get_yolo_mode", "pong"}) {
    EXPECT_FALSE(is_immediate_method(name)) << name;
  }
}

// A few rows through the real handlers, where their unknown-name errors
// and the missing-context answers are written.
TEST(DispatchRouting, RealHandlersAnswerTheirOwnEdgeCases) {
  struct EndToEnd {
    const char* method;
    std::optional<json> params;
    bool context;
    std::int32_t code;
    std::string message;  // a prefix when it ends with ": "
  };
  const std::vector<EndToEnd> rows = {
      {"ocr.", std::nullopt, false, -1, "unknown OCR method: ocr."},
      {"ocr.Status", std::nullopt, false, -1, "unknown OCR method: ocr.Status"},
      {"ocr.recognize", std::nullopt, false, -2, "missing params.path"},
      {"python-runtime.restart", std::nullopt, false, -1,
       "unknown python-runtime method: python-runtime.restart"},
      {"tool.update", json::object(), true, -1, "unknown tool method: tool.update"},
      {"tool.respond", json::object(), false, -1, "unknown tool method: tool.respond"},
      {"temporal.", std::nullopt, false, -1, "unknown temporal method: temporal."},
      {"hooks.run", std::nullopt, false, -1, "unknown hooks method: hooks.run"},
      {"config.", std::nullopt, false, -1, "unknown config method: config."},
      {"permission.respond", json{{"request_id", "x"}, {"decision", "allow"}}, false, -3,
       "permission broker not available"},
      {"permission.set_hold", json{{"request_id", "x"}, {"held", true}}, false, -3,
       "permission broker not available"},
      {"permission.get_yolo_mode", json{{"session_id", "s"}}, false, -3,
       "security context not available"},
      {"backup.list-turns", json{{"workspace", "/w"}}, false, -3, "security context not available"},
      {"permission.grant_session", json{{"session_id", "s"}, {"subject", "write"}}, true, -2,
       "invalid params: "},
      {"permission.respond", std::nullopt, true, -2, "missing params"},
      {"agent.start", json::object(), true, -1, "unknown method: agent.start"},
  };
  chat::OutputChannel channel;
  SecurityContext context{std::make_shared<tools::policy::PolicyEngine>(),
                          std::make_shared<permission::PermissionBroker>(channel.sender()),
                          std::make_shared<tools::backup::BackupSessionTable>()};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const base::Response response =
        handle_with_profile(base::Request{"e", row.method, row.params}, kUnrestrictedProfile,
                            row.context ? std::optional(context) : std::nullopt, std::nullopt);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, row.code);
    if (row.message.ends_with(": ")) {
      EXPECT_TRUE(response.error->message.starts_with(row.message)) << response.error->message;
      EXPECT_NE(response.error->message.find("pattern"), std::string::npos);
    } else {
      EXPECT_EQ(response.error->message, row.message);
    }
  }
  // An answer for a prompt nobody waits for is no error.
  const base::Response late = handle_with_profile(
      base::Request{"e", "permission.respond", json{{"request_id", "perm-x"}, {"decision", "no"}}},
      kCloudProfile, context, std::nullopt);
  EXPECT_EQ(*late.result, json({{"resolved", false}}));
  // The plain entry point is unrestricted and has no context.
  EXPECT_EQ(handle(base::Request{std::nullopt, "version", std::nullopt}).to_line(),
            R"({"id":null,"result":")" + std::string(base::kVersion) + R"("})");
  EXPECT_EQ(handle(base::Request{"1", "permission.get_yolo_mode", json{{"session_id", "s"}}})
                .error->message,
            "security context not available");
}

TEST(DispatchRouting, CloudSessionRequestsReachTheRealStore) {
  test::TempDir dir("dispatch-session");
  const test::ScopedEnv home("HOME", dir.path().c_str());
  const test::ScopedEnv images_env("TESSARON_IMAGES_DIR", nullptr);
  const std::filesystem::path sessions = dir / ".tessaron" / "sessions";
  const std::filesystem::path images = dir / ".tessaron" / "images";
  auto request = [&](const char* method, json params, RuntimeProfile profile) {
    return handle_with_profile(base::Request{"s", method, std::move(params)}, profile, std::nullopt,
                               std::nullopt);
  };
  const base::Response listed = request(
      "session.list", json{{"sessions_dir", sessions.string()}, {"images_dir", images.string()}},
      kCloudProfile);
  ASSERT_TRUE(listed.result) << listed.error->message;
  EXPECT_EQ((*listed.result)["total"], 0);
  EXPECT_TRUE(request("session.list", json::object(), kCloudProfile).result);

  // A stored message's image named by a plain path is never read for a
  // cloud caller (it loads as not available); the unrestricted runtime
  // reads it.
  const std::filesystem::path secret = dir / "outside.png";
  test::write_file(secret, "ABC");
  test::write_file(
      sessions / "s1.jsonl",
      R"({"ts":"t","message":{"role":"user","content":[{"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":")" +
          secret.string() + "\"}}]}}\n");
  const json load = {{"session_id", "s1"}};
  const base::Response cloud = request("session.load", load, kCloudProfile);
  ASSERT_TRUE(cloud.result) << cloud.error->message;
  EXPECT_EQ((*cloud.result)["messages"][0]["content"][0],
            (json{{"text", "[image no longer available]"}, {"type", "text"}}));
  const base::Response local = request("session.load", load, kUnrestrictedProfile);
  ASSERT_TRUE(local.result) << local.error->message;
  EXPECT_EQ((*local.result)["messages"][0]["content"][0]["source"]["data"], "QUJD");
}

// A sessions folder and its images folder: requests routed with them as a
// host sends them, and a store over them with the real deletion.
struct RoutedSessions {
  RoutedSessions(std::filesystem::path sessions_dir, std::filesystem::path images_dir)
      : sessions(std::move(sessions_dir)),
        images(std::move(images_dir)),
        store(session::SessionStore::open(sessions, images, services())) {}

  base::Response request(const char* method, json params) const {
    params["sessions_dir"] = sessions.string();
    params["images_dir"] = images.string();
    return handle_with_profile(base::Request{"d", method, std::move(params)}, kUnrestrictedProfile,
                               std::nullopt, std::nullopt);
  }

  static session::StoreServices services() {
    session::StoreServices services;
    services.deletion = session::deletion_factory();
    return services;
  }

  std::filesystem::path sessions;
  std::filesystem::path images;
  session::SessionStore store;
};

// A session's deletion told to abandon its scratch folder keeps the runs of
// that session, bound when they began, from making it again: its tombstone
// and its log are what they judge by, so the deletion's record names no
// place for anyone else. Another session's run, a call of no session and a
// new session that took the id make their folders there as any.
TEST(DispatchRouting, ADeletedSessionsScratchFolderIsRefusedToThatSessionsRunsAlone) {
  test::TempDir dir("dispatch-scratch");
  const std::filesystem::path sessions = dir / "sessions";
  const std::filesystem::path runs = dir / "host-runs";
  test::write_file(runs / "s1" / "out.txt", "run output");
  const RoutedSessions routed(sessions, dir / "images");
  auto request = [&](const char* method, json params) {
    return routed.request(method, std::move(params));
  };
  const session::SessionStore& store = routed.store;
  // A run of each session, bound as a chat binds when it begins.
  auto run_of = [&](const std::string& id) {
    const base::Response appended =
        request("session.append",
                json{{"session_id", id}, {"message", {{"role", "user"}, {"content", "hi"}}}});
    EXPECT_TRUE(appended.result) << appended.error->message;
    auto bound = store.bind_log(id);
    EXPECT_TRUE(bound);
    return std::make_shared<const StoreSessionStanding>(
        store, id, std::make_shared<const session::LogBinding>(std::move(*bound)),
        dir / "default-scratch");
  };
  const auto s1 = run_of("s1");
  const auto s2 = run_of("s2");
  const tools::files::WriteTool write(dir.path());
  auto write_as = [&](const std::shared_ptr<const tools::SessionStanding>& session,
                      const std::string& path) {
    tools::ToolContext context;
    context.session = session;
    return write.execute({{"file_path", path}, {"content", "x"}}, context);
  };
  // While it stands, its run makes its folders.
  EXPECT_FALSE(write_as(s1, "host-runs/s1/before/a.md").is_error);

  const base::Response asked = request(
      "session.delete-intent",
      json{{"session_ids", {"s1"}}, {"abandon_scratch", true}, {"scratch_root", runs.string()}});
  ASSERT_TRUE(asked.result) << asked.error->message;
  // The deletion runs on the process's own threads; it ends long before
  // this bound on any machine.
  std::string state;
  for (int i = 0; i < 6000 && state != "purged"; ++i) {
    const base::Response listed = request("session.list-delete-states", json::object());
    ASSERT_TRUE(listed.result) << listed.error->message;
    state = (*listed.result)["items"].at(0).value("state", "");
    if (state != "purged") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state, "purged");
  ASSERT_FALSE(std::filesystem::exists(runs / "s1"));

  const std::string gone = "Error creating directories: the scratch folder " +
                           (std::filesystem::canonical(runs) / "s1").string() +
                           " is gone: its session was deleted";
  const tools::ToolResult refused = write_as(s1, "host-runs/s1/sub/notes.md");
  ASSERT_TRUE(refused.is_error);
  EXPECT_EQ(tools::text_of(refused), gone);
  EXPECT_FALSE(std::filesystem::exists(runs / "s1"));
  // Its folders elsewhere, and its folder in the default root, which the
  // deletion did not remove but is the session's all the same.
  EXPECT_FALSE(write_as(s1, "project/new/a.md").is_error);
  EXPECT_TRUE(write_as(s1, "default-scratch/s1/x/a.md").is_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "default-scratch" / "s1" / "x"));

  struct Row {
    const char* name;
    std::shared_ptr<const tools::SessionStanding> session;
    const char* path;
  };
  const Row rows[] = {
      {"another session's folder", s2, "host-runs/s2/a.md"},
      {"a user's folders named scratch", nullptr, "project/scratch/notes/todo.md"},
      {"a workspace named scratch", nullptr, "scratch/newproj/main.py"},
      {"the same place, for no session", nullptr, "host-runs/s1/user/report.txt"},
      {"the same place, for another session", s2, "host-runs/s1/s2/report.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tools::ToolResult written = write_as(row.session, row.path);
    EXPECT_FALSE(written.is_error) << tools::text_of(written);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / row.path));
  }
  std::filesystem::remove_all(runs / "s1");

  // Its grace period past, the tombstone goes; the id used again is another
  // session, whose run makes the folder, while the deleted one's run, whose
  // log is gone, is still refused it.
  std::filesystem::remove_all(sessions / ".delete-tombstones");
  const auto again = run_of("s1");
  EXPECT_FALSE(write_as(again, "host-runs/s1/notes.txt").is_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(runs / "s1" / "notes.txt"));
  std::filesystem::remove_all(runs / "s1");
  EXPECT_TRUE(write_as(s1, "default-scratch/s1/y/a.md").is_error);
}

// The runs that hold no log (a chat that stores nothing, one whose session
// has no log yet) are refused their scratch folder by their own record once
// the deletion's tombstone is gone; a run in a scratch folder that the
// deletion kept writes there as anywhere.
TEST(DispatchRouting, ADeletedSessionsRunsNeverMakeItsScratchFolderAgain) {
  test::TempDir dir("dispatch-late");
  const std::filesystem::path sessions = dir / "sessions";
  const std::filesystem::path runs = dir / "host-runs";
  const std::filesystem::path fallback = dir / "default-scratch";
  const RoutedSessions routed(sessions, dir / "images");
  auto request = [&](const char* method, json params) {
    return routed.request(method, std::move(params));
  };
  const session::SessionStore& store = routed.store;
  const tools::files::WriteTool write(dir.path());
  auto write_as = [&](const std::shared_ptr<const tools::SessionStanding>& session,
                      const std::string& path) {
    tools::ToolContext context;
    context.session = session;
    return write.execute({{"file_path", path}, {"content", "x"}}, context);
  };
  auto delete_and_wait = [&](const std::string& id, bool abandon) {
    json params{{"session_ids", {id}}};
    if (abandon) params.update({{"abandon_scratch", true}, {"scratch_root", runs.string()}});
    const base::Response asked = request("session.delete-intent", params);
    ASSERT_TRUE(asked.result) << asked.error->message;
    // The deletion runs on the process's own threads; it ends long before
    // this bound on any machine.
    std::string state;
    for (int i = 0; i < 6000 && state != "purged"; ++i) {
      const base::Response listed =
          request("session.list-delete-states", json{{"session_ids", {id}}});
      ASSERT_TRUE(listed.result) << listed.error->message;
      state = (*listed.result)["items"].at(0).value("state", "");
      if (state != "purged") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state, "purged");
  };
  // A run as a chat begins one that holds no log: its binding never bound
  // (the chat stores nothing) or not yet bound (no log), with its record.
  // With `writes`, the run then makes the session's log, as a chat's
  // first write does.
  auto run_without_log = [&](const std::string& id, bool writes = false) {
    auto binding = std::make_shared<session::LogBinding>();
    auto mark = store.begin_run(id);
    EXPECT_TRUE(mark) << mark.error().text();
    if (mark) binding->keep_run_mark(std::move(*mark));
    if (writes) {
      const ai::Message hello = ai::Message::User{ai::UserContent("hi")};
      EXPECT_TRUE(store.append_all_bound(id, *binding, std::span(&hello, 1)));
      EXPECT_TRUE(binding->bound());
    }
    return std::make_shared<const StoreSessionStanding>(store, id, binding, fallback);
  };

  struct Row {
    const char* name;
    const char* id;
    bool writes;
  };
  const Row rows[] = {{"a run that stores nothing", "nolog1", false},
                      {"a run that made its session's log", "nolog2", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = row.id;
    const auto run = run_without_log(id, row.writes);
    test::write_file(runs / id / "out.txt", "run output");
    EXPECT_FALSE(write_as(run, "host-runs/" + id + "/before/a.md").is_error);
    delete_and_wait(id, true);
    ASSERT_FALSE(std::filesystem::exists(runs / id));
    // The tombstone's grace period past, it goes: the run's record still
    // says the session is deleted, and which folder the deletion removed.
    std::filesystem::remove_all(sessions / ".delete-tombstones");
    const std::string gone = "Error creating directories: the scratch folder " +
                             (std::filesystem::canonical(runs) / id).string() +
                             " is gone: its session was deleted";
    const tools::ToolResult refused = write_as(run, "host-runs/" + id + "/after/out.txt");
    ASSERT_TRUE(refused.is_error);
    EXPECT_EQ(tools::text_of(refused), gone);
    EXPECT_FALSE(std::filesystem::exists(runs / id));
    EXPECT_TRUE(write_as(run, "default-scratch/" + id + "/x/a.md").is_error);
    EXPECT_FALSE(std::filesystem::exists(fallback / id));
    // Its folders elsewhere, and a new run of the id.
    EXPECT_FALSE(write_as(run, "project/" + id + "/a.md").is_error);
    EXPECT_FALSE(write_as(run_without_log(id), "host-runs/" + id + "/again.txt").is_error);
    std::filesystem::remove_all(runs / id);
  }

  // Without abandon_scratch the folder stands: the deleted session's run
  // writes into it, in a new folder or not; only once it is gone is it not
  // made again.
  const auto kept = run_without_log("kept");
  test::write_file(fallback / "kept" / "out.txt", "run output");
  delete_and_wait("kept", false);
  std::filesystem::remove_all(sessions / ".delete-tombstones");
  for (const char* path :
       {"default-scratch/kept/late/out.txt", "default-scratch/kept/direct.txt"}) {
    const tools::ToolResult written = write_as(kept, path);
    EXPECT_FALSE(written.is_error) << path << ": " << tools::text_of(written);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / path)) << path;
  }
  std::filesystem::remove_all(fallback / "kept");
  EXPECT_TRUE(write_as(kept, "default-scratch/kept/late/out.txt").is_error);
  EXPECT_FALSE(std::filesystem::exists(fallback / "kept"));
}

}  // namespace dispatch_routing_test
}  // namespace tessaron::core
