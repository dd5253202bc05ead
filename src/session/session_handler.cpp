/*
 * Answers "session.*" requests: a table maps the method name to a handler, which reads its
 * parameters, calls the session store and wraps the outcome in a Response. Apart from the legacy
 * migration, each handler opens its own store from the request's directories, so no store is kept
 * between requests. Parameters are checked before the store is asked to do anything, and a
 * rejected one gives kErrorInvalidRequest. Handlers that take a stop token run their work through
 * cancelable_response, whose error side is returned as the response as it stands; the others turn
 * a store error into kErrorFailed through failed().
 */
#include "session/session_handler.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json_errors.h"
#include "session/cancelable.h"
#include "session/layout.h"
#include "session/migration.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Request;
using base::Response;
using nlohmann::json;

// Looks up one parameter and returns a pointer into the request's own JSON, so it is good only
// while the request lives unchanged. nullptr covers absent params, params that are not an object,
// and a missing key. A key holding JSON null gives a non-null pointer to that null, which callers
// must tell apart themselves.
const json* param(const Request& request, std::string_view name) {
  if (!request.params || !request.params->is_object()) return nullptr;
  const auto it = request.params->find(name);
  return it == request.params->end() ? nullptr : &*it;
}

// For input the caller can correct; failed() is its counterpart for errors that come from the
// store.
Response invalid(const Request& request, std::string message) {
  return Response::err(request.id, base::kErrorInvalidRequest, std::move(message));
}

Response missing(const Request& request, std::string_view name) {
  return invalid(request, "missing params." + std::string(name));
}

Response failed(const Request& request, const SessionError& error) {
  return Response::err(request.id, base::kErrorFailed, error.text());
}

// A page of `items`: `offset` skipped, at most `limit` kept.
template <class T>
json page_of(const std::vector<T>& items, std::uint64_t offset, std::uint64_t limit) {
  // Starting from an explicit array makes an empty page come out as [] and not as null.
  json out = json::array();
  // The bound is written as i - offset < limit because offset + limit could overflow for large
  // request values. With 5 items, offset 3 and limit 10 the loop keeps items 3 and 4; with offset
  // 9 it never starts and the page is empty.
  for (std::uint64_t i = offset; i < items.size() && i - offset < limit; ++i) {
    if constexpr (std::is_same_v<T, ai::Message>) {
      out.push_back(ai::to_json(items[i]));
    } else {
      out.push_back(to_json(items[i]));
    }
  }
  return out;
}

// Shared by the message and record loaders. `load` fetches the whole list and only then is it cut
// down, so "total" is the full count and not the size of the page. T must be named by the caller,
// since it cannot be deduced from `load`; `key` is the result field that holds the page.
template <class T, class Load>
Response paged(const Request& request, const StoreServices& services, const char* key, Load load) {
  const SessionStore store = resolve_store(request, services);
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  const std::uint64_t offset = count_param(request, "offset").value_or(0);
  base::Result<std::vector<T>, SessionError> items = load(store, *session_id);
  if (!items) return failed(request, items.error());
  const std::uint64_t total = items->size();
  // Read after loading because the default is the number of items. With 50 items, offset 40 and no
  // limit, the result reports limit 50 and holds the last 10.
  const std::uint64_t limit = count_param(request, "limit").value_or(total);
  json result = json::object();
  result["limit"] = limit;
  result[key] = page_of(*items, offset, limit);
  result["offset"] = offset;
  result["total"] = total;
  return Response::ok(request.id, std::move(result));
}

// Pages count from 1 and hold 20 entries unless the request says otherwise. A per_page of 0 gives
// an empty page that still carries the total.
Response cmd_list(const Request& request, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  std::uint64_t page = count_param(request, "page").value_or(1);
  // Page 0 is served as page 1; otherwise page - 1 below would wrap to the largest 64-bit value.
  if (page == 0) page = 1;
  const std::uint64_t per_page = count_param(request, "per_page").value_or(20);
  auto metas = store.list();
  if (!metas) return failed(request, metas.error());
  std::uint64_t skip = 0;
  // Page 3 at 20 per page skips 40. If the product does not fit in 64 bits, the skip is pinned to
  // the maximum so the page falls past the end and is empty. A wrapped product could be small and
  // return entries from the start of the list: 2^63 times 2 wraps to 0.
  if (__builtin_mul_overflow(page - 1, per_page, &skip)) skip = UINT64_MAX;
  json result = json::object();
  result["items"] = page_of(*metas, skip, per_page);
  result["page"] = page;
  result["per_page"] = per_page;
  result["total"] = metas->size();
  return Response::ok(request.id, std::move(result));
}

Response cmd_exists(const Request& request, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  // The result is the bare value, not an object with a field.
  return Response::ok(request.id, json(store.exists(*session_id)));
}

Response cmd_append(const Request& request, std::stop_token token, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  // Separates a request with no params at all from one that lacks a single key. Handlers without
  // this check report the first key they look for instead.
  if (!request.params) return invalid(request, "missing params");
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  const json* raw = param(request, "message");
  if (raw == nullptr) return missing(request, "message");
  auto message = ai::message_from_json(*raw);
  if (!message) return invalid(request, "invalid message: " + message.error());
  // The lambda owns its store, id and message, so the work holds no reference to this function's
  // locals or to the request. The strings are moved in, which leaves the outer session_id and
  // message unusable from here on.
  auto id = cancelable_response<std::string, SessionError>(
      request, token,
      [store, session_id = std::move(*session_id), message = std::move(*message)](
          std::stop_token stop) { return store.append(session_id, message, stop); });
  if (!id) return std::move(id).error();
  return Response::ok(request.id, json{{"record_id", *id}});
}

Response cmd_append_all(const Request& request, std::stop_token token,
                        const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  if (!request.params) return invalid(request, "missing params");
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  const json* raw = param(request, "messages");
  if (raw == nullptr) return missing(request, "messages");
  auto messages = ai::messages_from_json(*raw);
  if (!messages) return invalid(request, "invalid messages: " + messages.error());
  // Taken before the messages are moved into the lambda below; afterwards the vector's size could
  // no longer be relied on.
  const std::size_t count = messages->size();
  auto ids = cancelable_response<std::vector<std::string>, SessionError>(
      request, token,
      [store, session_id = std::move(*session_id), messages = std::move(*messages)](
          std::stop_token stop) { return store.append_all(session_id, messages, stop); });
  if (!ids) return std::move(ids).error();
  return Response::ok(request.id, json{{"appended", count}, {"record_ids", *ids}});
}

// Replaces the message at one index. Only the form of the index is checked here; whether it exists
// in the session is left to the store.
Response cmd_edit_message(const Request& request, std::stop_token token,
                          const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  if (!request.params) return invalid(request, "missing params");
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  auto index = count_param(request, "index");
  // count_param also gives nothing for a negative, fractional or string index, so those are
  // reported as missing too.
  if (!index) return missing(request, "index");
  const json* raw = param(request, "message");
  if (raw == nullptr) return missing(request, "message");
  auto message = ai::message_from_json(*raw);
  if (!message) return invalid(request, "invalid message: " + message.error());
  auto done = cancelable_response<bool, SessionError>(
      request, token,
      [store, session_id = std::move(*session_id), index = *index,
       message = std::move(*message)](std::stop_token stop) -> base::Result<bool, SessionError> {
        // The store call has no value to hand back, while cancelable_response is used here with a
        // value type of bool. Success therefore becomes a plain true that is never read, and only
        // the error carries information.
        if (auto ok = store.edit_message(session_id, index, message, stop); !ok) {
          return Err(std::move(ok).error());
        }
        return true;
      });
  if (!done) return std::move(done).error();
  return Response::ok(request.id, "ok");
}

Response cmd_delete_message(const Request& request, std::stop_token token,
                            const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  if (!request.params) return invalid(request, "missing params");
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  auto index = count_param(request, "index");
  if (!index) return missing(request, "index");
  // Inside the lambda `index` is the unwrapped number and `session_id` the string itself, although
  // the outer variables of the same names are optionals.
  auto done = cancelable_response<bool, SessionError>(
      request, token,
      [store, session_id = std::move(*session_id),
       index = *index](std::stop_token stop) -> base::Result<bool, SessionError> {
        if (auto ok = store.delete_message(session_id, index, stop); !ok) {
          return Err(std::move(ok).error());
        }
        return true;
      });
  if (!done) return std::move(done).error();
  return Response::ok(request.id, "ok");
}

Response cmd_fork(const Request& request, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  if (!request.params) return invalid(request, "missing params");
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  auto from_index = count_param(request, "from_index");
  if (!from_index) return missing(request, "from_index");
  // The store takes the target id as an argument, so it is made here first. The caller learns it
  // only from a successful response; after a failed fork it is dropped.
  const std::string new_id = new_record_id();
  if (auto ok = store.fork(*session_id, new_id, *from_index); !ok)
    return failed(request, ok.error());
  return Response::ok(request.id, json{{"new_session_id", new_id}});
}

Response cmd_load_compaction(const Request& request, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  auto data = store.load_compaction(*session_id);
  if (!data) return failed(request, data.error());
  // The outer layer is the store's success or error, the inner one whether the session has a
  // compaction. Having none is a success with a null result, so clients must accept null as well
  // as an object.
  if (!*data) return Response::ok(request.id, json(nullptr));
  return Response::ok(request.id, to_json(**data));
}

Response cmd_save_compaction(const Request& request, std::stop_token token,
                             const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  if (!request.params) return invalid(request, "missing params");
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  auto summary = base::string_param(request, "summary");
  if (!summary) return missing(request, "summary");
  auto covered = count_param(request, "covered_message_count");
  if (!covered) return missing(request, "covered_message_count");
  // The last field starts empty, as no request parameter feeds it.
  CompactionData data{std::move(*summary), *covered, std::nullopt};
  auto done = cancelable_response<bool, SessionError>(
      request, token,
      [store, session_id = std::move(*session_id),
       data = std::move(data)](std::stop_token stop) -> base::Result<bool, SessionError> {
        if (auto ok = store.save_compaction(session_id, data, stop); !ok) {
          return Err(std::move(ok).error());
        }
        return true;
      });
  if (!done) return std::move(done).error();
  return Response::ok(request.id, "ok");
}

// The "session_ids" list: an array of strings, else the reader's text.
base::Result<std::vector<std::string>> session_ids_from_json(const json& value) {
  // An empty array is accepted and gives an empty list. Order and repeats are kept.
  if (!value.is_array()) return Err(base::invalid_type_of(value, "a sequence"));
  std::vector<std::string> ids;
  ids.reserve(value.size());
  for (const json& item : value) {
    auto id = base::read_string(item);
    // The first item that is not a string fails the whole list, so ["a", 3] yields an error and
    // not a list holding just "a".
    if (!id) return Err(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

Response cmd_backfill_record_ids(const Request& request, std::stop_token token,
                                 const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  const json* raw = param(request, "session_ids");
  if (raw == nullptr) return missing(request, "session_ids");
  auto ids = session_ids_from_json(*raw);
  if (!ids) return invalid(request, "invalid params.session_ids: " + ids.error());
  // The counting and the stop checks happen in backfill_sessions; this handler only turns its
  // summary into JSON.
  auto summary = cancelable_response<BackfillSummary, SessionError>(
      request, token, [store, ids = std::move(*ids)](std::stop_token stop) {
        return backfill_sessions(store, ids, stop);
      });
  if (!summary) return std::move(summary).error();
  return Response::ok(request.id,
                      json{{"skipped_missing_session", summary->skipped_missing_session},
                           {"skipped_unchanged", summary->skipped_unchanged},
                           {"updated", summary->updated},
                           {"updated_records", summary->updated_records}});
}

// The short form of a delete intent: it sends one id through the same store call as
// cmd_delete_intent, leaves the other input fields at their defaults and answers "ok" in place of
// the status.
Response cmd_delete(const Request& request, std::stop_token token, const StoreServices& services) {
  auto session_id = base::string_param(request, "session_id");
  if (!session_id) return missing(request, "session_id");
  const SessionStore store = resolve_store(request, services);
  SessionDeleteIntentInput input;
  // Copied, not moved, because the id is needed again to clear the policy state after the delete.
  input.session_ids = {*session_id};
  auto status = cancelable_response<SessionDeleteStatus, SessionError>(
      request, token,
      [store, input = std::move(input)](std::stop_token) { return store.delete_intent(input); });
  if (!status) return std::move(status).error();
  // Reached only when the delete succeeded, so a failed or cancelled request leaves the policy's
  // state for the session alone. The policy is optional.
  if (services.policy != nullptr) services.policy->clear_session_state(*session_id);
  return Response::ok(request.id, "ok");
}

// The "channel_patch" parameter: present when "channel" or "channel_ref"
// inside it is a string.
std::optional<ChannelPatchSummary> channel_patch_param(const Request& request) {
  const json* raw = param(request, "channel_patch");
  if (raw == nullptr || !raw->is_object()) return std::nullopt;
  ChannelPatchSummary patch;
  // Pairs each key with the field it fills, so both go through one check. A member of another type
  // is skipped without an error: {"channel": "x", "channel_ref": 5} gives a patch with just the
  // channel, and {"channel": 5} gives no patch.
  for (auto [name, target] :
       {std::pair{"channel", &patch.channel}, std::pair{"channel_ref", &patch.channel_ref}}) {
    const auto member = raw->find(name);
    if (member != raw->end() && member->is_string()) *target = member->get<std::string>();
  }
  if (!patch.channel && !patch.channel_ref) return std::nullopt;
  return patch;
}

// Only session_ids is required. A malformed channel_patch or abandon_scratch is treated as not
// given, and does not reject the request.
Response cmd_delete_intent(const Request& request, std::stop_token token,
                           const StoreServices& services) {
  if (!request.params) return invalid(request, "missing params");
  const json* raw_ids = param(request, "session_ids");
  if (raw_ids == nullptr) return missing(request, "session_ids");
  auto ids = session_ids_from_json(*raw_ids);
  if (!ids) return invalid(request, "invalid params.session_ids: " + ids.error());
  SessionDeleteIntentInput input;
  // A copy, because `input` is moved into the lambda while `ids` is still walked afterwards to
  // clear policy state.
  input.session_ids = *ids;
  input.linked_session_id = base::string_param(request, "linked_session_id");
  input.channel_patch = channel_patch_param(request);
  const json* abandon = param(request, "abandon_scratch");
  // Only a JSON true switches this on; 1, "true" and null all count as false.
  input.abandon_scratch = abandon != nullptr && abandon->is_boolean() && abandon->get<bool>();
  input.scratch_root = base::string_param(request, "scratch_root");
  const SessionStore store = resolve_store(request, services);
  auto status = cancelable_response<SessionDeleteStatus, SessionError>(
      request, token,
      [store, input = std::move(input)](std::stop_token) { return store.delete_intent(input); });
  if (!status) return std::move(status).error();
  if (services.policy != nullptr) {
    // Every id as requested, repeats and blanks included.
    for (const std::string& id : *ids) services.policy->clear_session_state(id);
  }
  return Response::ok(request.id, to_json(*status));
}

Response cmd_list_delete_states(const Request& request, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  // Three cases reach the store: no filter when the key is absent or null, an empty filter for [],
  // and a filled one. Keep the first two distinct, since an empty optional and an empty list are
  // different arguments.
  std::optional<std::vector<std::string>> filter;
  if (const json* raw = param(request, "session_ids"); raw != nullptr && !raw->is_null()) {
    auto ids = session_ids_from_json(*raw);
    if (!ids) return invalid(request, "invalid params.session_ids: " + ids.error());
    filter = std::move(*ids);
  }
  auto statuses = store.list_delete_states(filter);
  if (!statuses) return failed(request, statuses.error());
  json items = json::array();
  for (const SessionDeleteStatus& status : *statuses) items.push_back(to_json(status));
  return Response::ok(request.id, json{{"items", std::move(items)}});
}

Response cmd_prompt_history_step(const Request& request, const StoreServices& services) {
  const SessionStore store = resolve_store(request, services);
  const json* raw_direction = param(request, "direction");
  if (raw_direction == nullptr) return missing(request, "direction");
  auto direction = prompt_history_direction_from_json(*raw_direction);
  if (!direction) return invalid(request, "invalid params.direction: " + direction.error());
  const auto start_session_id = base::string_param(request, "start_session_id");
  const auto stop_session_id = base::string_param(request, "stop_session_id");
  std::optional<PromptHistoryCursor> cursor;
  // Unlike the session_ids filter above, a JSON null is not skipped here; it goes to the cursor
  // reader, which decides whether to accept it.
  if (const json* raw = param(request, "cursor"); raw != nullptr) {
    auto read = prompt_history_cursor_from_json(*raw);
    if (!read) return invalid(request, "invalid params.cursor: " + read.error());
    cursor = std::move(*read);
  }
  const auto skip_value = base::string_param(request, "skip_value");
  auto entry =
      store.prompt_history_step(*direction, cursor, start_session_id, stop_session_id, skip_value);
  if (!entry) return failed(request, entry.error());
  // Finding no entry is a success with a null item. The explicit json(nullptr) gives both arms of
  // the conditional the same type.
  return Response::ok(request.id, json{{"item", *entry ? to_json(**entry) : json(nullptr)}});
}

// Works on files and not through an opened store, so sessions_dir and images_dir are not resolved
// here; the whole params object goes to the input reader.
Response cmd_migrate_legacy_store(const Request& request, std::stop_token token,
                                  const StoreServices& services) {
  if (!request.params) return invalid(request, "missing params");
  auto input = legacy_migration_input_from_json(*request.params);
  if (!input) return invalid(request, "invalid params: " + input.error());
  // Only the pointer is captured, and the lambda dereferences it. services.file_ops must therefore
  // be set and stay alive while the migration runs.
  base::FileOps* ops = services.file_ops;
  auto result = cancelable_response<LegacyStoreMigrationResult, LegacyStoreMigrationError>(
      request, token, [input = std::move(*input), ops](std::stop_token stop) {
        return migrate_legacy_store(input, *ops, stop);
      });
  if (!result) return std::move(result).error();
  return Response::ok(request.id, to_json(*result));
}

}  // namespace

// Takes the ids in order and puts each in one bucket. If "a" does not exist, "b" gets 3 records
// filled and "c" none, the summary has one missing, one updated with 3 updated records, and one
// unchanged. A stop or the first store error ends the run and drops the summary, though earlier
// sessions have already been handled. A repeated id is handled and counted again.
base::Result<BackfillSummary, SessionError> backfill_sessions(const SessionStore& store,
                                                              const std::vector<std::string>& ids,
                                                              std::stop_token stop) {
  BackfillSummary summary;
  for (const std::string& id : ids) {
    // Checked before each session, and the token also goes into the store call so that a stop can
    // be seen within one session. With no ids it is never looked at and the summary is all zeros.
    if (stop.stop_requested()) return Err(SessionError::io("cancelled"));
    // Tested first so that an unknown id is counted and passed over, and does not reach the
    // backfill call.
    if (!store.exists(id)) {
      ++summary.skipped_missing_session;
      continue;
    }
    auto filled = store.backfill_record_ids(id, stop);
    if (!filled) return Err(std::move(filled).error());
    if (*filled > 0) {
      ++summary.updated;
      summary.updated_records += *filled;
    } else {
      ++summary.skipped_unchanged;
    }
  }
  return summary;
}

// Reads a non-negative integer. Absent, negative, fractional and non-numeric values all give
// nothing, so 7 is read while -1, 2.0 and "7" are not. Callers cannot tell a bad value from a
// missing one, and those with a default apply it to both.
std::optional<std::uint64_t> count_param(const Request& request, std::string_view name) {
  const json* value = param(request, name);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are read directly, because those above the signed 64-bit maximum would not
  // survive the signed read below. That second path serves integers stored as signed, as in JSON
  // built from a plain int.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// A directory the request does not give is passed on as empty, which leaves the choice of location
// to SessionStore::open.
SessionStore resolve_store(const Request& request, const StoreServices& services) {
  std::optional<std::filesystem::path> sessions_root;
  std::optional<std::filesystem::path> images_root;
  if (auto dir = base::string_param(request, "sessions_dir"))
    sessions_root = std::filesystem::path(*dir);
  if (auto dir = base::string_param(request, "images_dir"))
    images_root = std::filesystem::path(*dir);
  return SessionStore::open(sessions_root, images_root, services);
}

Response handle_session_request(const Request& request, std::stop_token token,
                                const StoreServices& services) {
  using Method = Response (*)(const Request&, std::stop_token, const StoreServices&);
  // All entries share one signature. Handlers that need no stop token are wrapped in lambdas
  // without captures, which convert to plain function pointers and let the table be constexpr. A
  // new method becomes reachable only once it is listed here.
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"session.list",
       [](const Request& r, std::stop_token, const StoreServices& s) { return cmd_list(r, s); }},
      {"session.load",
       [](const Request& r, std::stop_token, const StoreServices& s) {
         return paged<ai::Message>(
             r, s, "messages",
             [](const SessionStore& store, const std::string& id) { return store.load(id); });
       }},
      {"session.load-records",
       [](const Request& r, std::stop_token, const StoreServices& s) {
         return paged<SessionRecord>(r, s, "records",
                                     [](const SessionStore& store, const std::string& id) {
                                       return store.load_ui_records(id);
                                     });
       }},
      {"session.exists",
       [](const Request& r, std::stop_token, const StoreServices& s) { return cmd_exists(r, s); }},
      {"session.append", cmd_append},
      {"session.append-all", cmd_append_all},
      {"session.edit-message", cmd_edit_message},
      {"session.delete-message", cmd_delete_message},
      {"session.fork",
       [](const Request& r, std::stop_token, const StoreServices& s) { return cmd_fork(r, s); }},
      {"session.load-compaction", [](const Request& r, std::stop_token,
                                     const StoreServices& s) { return cmd_load_compaction(r, s); }},
      {"session.save-compaction", cmd_save_compaction},
      {"session.backfill-record-ids", cmd_backfill_record_ids},
      {"session.delete", cmd_delete},
      {"session.delete-intent", cmd_delete_intent},
      {"session.list-delete-states",
       [](const Request& r, std::stop_token, const StoreServices& s) {
         return cmd_list_delete_states(r, s);
       }},
      {"session.prompt-history-step",
       [](const Request& r, std::stop_token, const StoreServices& s) {
         return cmd_prompt_history_step(r, s);
       }},
      {"session.migrate-legacy-store", cmd_migrate_legacy_store},
  };
  for (const auto& [name, method] : kMethods) {
    // The availability check below sits inside the match, so an unknown name is answered as an
    // unknown method whether or not deletion is set up. It also covers the legacy migration, which
    // opens no store in its handler.
    if (name != request.method) continue;
    // Every store is opened with a deletion seam.
    if (!services.deletion) {
      return Response::err(request.id, base::kErrorFailed, "session store is not available");
    }
    return method(request, std::move(token), services);
  }
  return Response::err(request.id, base::kErrorUnknownMethod,
                       "unknown session method: " + request.method);
}

}  // namespace tessaron::session
