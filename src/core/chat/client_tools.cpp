/*
 * Lets the host run tools for the program: a JSON declaration becomes a tool object, and executing
 * it turns into a round trip over the output lines. build_bridge_rpc_tool gives the tool a copy of
 * the broker; execute calls ToolRpcBroker::request, which registers a channel under a fresh id,
 * writes the line and blocks. The host's messages reach handle_tool_update and
 * handle_tool_respond, which look up that id and push into the channel, so they must run on a
 * thread other than the blocked one. Copies of the broker meet in one Shared table guarded by its
 * mutex.
 */
#include "core/chat/client_tools.h"

#include <utility>

#include "tools/tool_result.h"

namespace tessaron::core::chat {

namespace {

using nlohmann::json;

// Non-strings are skipped and order is kept: ["a", 3, "b"] gives a, b. A bare string is not an
// array, so it gives nothing.
std::vector<std::string> string_elements(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// One declared tool; immutable after construction.
class BridgeRpcTool final : public tools::Tool {
 public:
  BridgeRpcTool(std::string name, std::string description, json parameters, bool deferred,
                std::vector<std::string> tags, std::optional<std::string> prompt_snippet,
                std::optional<std::vector<std::string>> prompt_guidelines,
                std::optional<std::string> chat_request_id, ToolRpcBroker broker,
                std::shared_ptr<const tools::Tool> namesake)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        deferred_(deferred),
        tags_(std::move(tags)),
        prompt_snippet_(std::move(prompt_snippet)),
        prompt_guidelines_(std::move(prompt_guidelines)),
        chat_request_id_(std::move(chat_request_id)),
        broker_(std::move(broker)),
        namesake_(std::move(namesake)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  json parameters() const override { return parameters_; }
  bool deferred() const override { return deferred_; }
  std::vector<std::string> tags() const override { return tags_; }
  std::optional<std::string> prompt_snippet() const override { return prompt_snippet_; }
  std::optional<std::vector<std::string>> prompt_guidelines() const override {
    return prompt_guidelines_;
  }
  // With a namesake its answer is used; otherwise the qualified Tool::places() runs the base
  // version directly rather than calling this override again. unreachable and place_wait choose
  // the same way.
  const tools::ToolPlaces& places() const override {
    return namesake_ ? namesake_->places() : Tool::places();
  }
  tools::ToolResult unreachable(const json& arguments, const std::string& reason) const override {
    return namesake_ ? namesake_->unreachable(arguments, reason)
                     : Tool::unreachable(arguments, reason);
  }
  tools::PlaceWait place_wait(const json& arguments) const override {
    return namesake_ ? namesake_->place_wait(arguments) : Tool::place_wait(arguments);
  }
  // Goes to the host even when a namesake is set; the built-in's own execute is not called here.
  tools::ToolResult execute(const json& arguments,
                            const tools::ToolContext& context) const override {
    return broker_.request(chat_request_id_, name_, arguments, context);
  }

 private:
  std::string name_;
  std::string description_;
  json parameters_;
  bool deferred_;
  std::vector<std::string> tags_;
  std::optional<std::string> prompt_snippet_;
  std::optional<std::vector<std::string>> prompt_guidelines_;
  std::optional<std::string> chat_request_id_;
  ToolRpcBroker broker_;
  std::shared_ptr<const tools::Tool> namesake_;
};

struct RpcParams {
  std::string request_id;
  tools::ToolResult result;
};

// The params of "tool.update" and "tool.respond"; nullopt when unreadable.
std::optional<RpcParams> read_rpc_params(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto id = params.find("request_id");
  auto result = params.find("result");
  if (id == params.end() || !id->is_string() || result == params.end()) return std::nullopt;
  base::Result<tools::ToolResult> parsed = tools::tool_result_from_json(*result);
  if (!parsed) return std::nullopt;
  return RpcParams{id->get<std::string>(), std::move(*parsed)};
}

// Common body of both handlers. Apply receives the id and the result and returns false when no
// such call is pending, which becomes the "unknown" error.
template <class Apply>
base::Response handle_rpc(const base::Request& request, const char* invalid, Apply apply) {
  if (!request.params || request.params->is_null()) {
    return base::Response::err(request.id, base::kErrorInvalidRequest, "missing params");
  }
  std::optional<RpcParams> params = read_rpc_params(*request.params);
  if (!params) return base::Response::err(request.id, base::kErrorInvalidRequest, invalid);
  if (!apply(params->request_id, std::move(params->result))) {
    return base::Response::err(request.id, base::kErrorInvalidRequest,
                               "unknown tool RPC request: " + params->request_id);
  }
  return base::Response::ok(request.id, "ok");
}

}  // namespace

ToolRpcBroker::ToolRpcBroker(OutputSender output) : shared_(std::make_shared<Shared>()) {
  shared_->output = std::move(output);
}

// Returns shared ownership, so the sender stays usable after the lock is released even if another
// thread takes the entry meanwhile.
std::shared_ptr<ToolRpcBroker::Pending> ToolRpcBroker::find(const std::string& request_id) const {
  std::lock_guard guard(shared_->mu);
  auto it = shared_->pending.find(request_id);
  return it == shared_->pending.end() ? nullptr : it->second;
}

// Lookup and removal happen under one lock, so when two threads race for an id, one gets the entry
// and the other nullptr.
std::shared_ptr<ToolRpcBroker::Pending> ToolRpcBroker::take(const std::string& request_id) const {
  std::lock_guard guard(shared_->mu);
  auto it = shared_->pending.find(request_id);
  if (it == shared_->pending.end()) return nullptr;
  std::shared_ptr<Pending> pending = std::move(it->second);
  shared_->pending.erase(it);
  return pending;
}

std::size_t ToolRpcBroker::pending_count() const {
  std::lock_guard guard(shared_->mu);
  return shared_->pending.size();
}

tools::ToolResult ToolRpcBroker::request(const std::optional<std::string>& chat_request_id,
                                         const std::string& tool_name, const json& arguments,
                                         const tools::ToolContext& context) const {
  // fetch_add returns the old value, so the first call gets 0 + 1 = 1, hence "toolrpc-1". Relaxed
  // order is enough because only uniqueness matters here; the table itself is synchronised by the
  // mutex.
  const std::uint64_t n = shared_->counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string request_id = "toolrpc-" + std::to_string(n);

  base::Channel<Item> replies;
  {
    // Registered before the line goes out, so that even an immediate answer finds its entry. The
    // enclosing block releases the lock before sending.
    auto pending = std::make_shared<Pending>(Pending{replies.sender()});
    std::lock_guard guard(shared_->mu);
    shared_->pending.emplace(request_id, std::move(pending));
  }
  // Every way out of this call, an exception included, leaves it unregistered.
  struct Unregister {
    const ToolRpcBroker& broker;
    const std::string& id;
    // Has no effect when respond or the cancel path has already removed the entry: take then just
    // returns nullptr.
    ~Unregister() { broker.take(id); }
  } unregister{*this, request_id};

  send_json_line(
      shared_->output,
      json{{"data", json{{"name", tool_name}, {"params", arguments}, {"request_id", request_id}}},
           {"event", "tool.execute"},
           {"id", id_json(chat_request_id)}});

  // A default stop_token can never report a stop, so without a cancel token only a reply or a
  // closed channel ends the wait.
  const std::stop_token stop = context.cancel.value_or(std::stop_token());
  for (;;) {
    std::optional<Item> item = replies.receive(stop);
    // A received item is handled before the stop flag is looked at, so a final result in hand wins
    // over a simultaneous cancel.
    if (item) {
      if (item->final) return std::move(item->result);
      context.report(std::move(item->result));
      continue;
    }
    if (stop.stop_requested()) {
      // Unregistered before "tool.cancel" is sent, so a host that answers after seeing that line
      // is told the request is unknown.
      take(request_id);
      send_json_line(shared_->output, json{{"data", json{{"request_id", request_id}}},
                                           {"event", "tool.cancel"},
                                           {"id", id_json(chat_request_id)}});
      return tools::ToolResult::error("Tool execution cancelled");
    }
    return tools::ToolResult::error("tool RPC response channel closed");
  }
}

// Leaves the entry in the table, so a call can get many updates. True means the call was pending
// at the lookup; an update queued behind the final item is not reported, as request returns at
// that item.
bool ToolRpcBroker::update(const std::string& request_id, tools::ToolResult result) const {
  std::shared_ptr<Pending> pending = find(request_id);
  if (!pending) return false;
  pending->sender.send(Item{false, std::move(result)});
  return true;
}

bool ToolRpcBroker::respond(const std::string& request_id, tools::ToolResult result) const {
  // Taking the entry makes the first response the last: a second one for the same id returns
  // false, and so does a later update.
  std::shared_ptr<Pending> pending = take(request_id);
  if (!pending) return false;
  pending->sender.send(Item{true, std::move(result)});
  return true;
}

std::shared_ptr<tools::Tool> build_bridge_rpc_tool(const json& declaration,
                                                   std::optional<std::string> chat_request_id,
                                                   ToolRpcBroker broker,
                                                   std::shared_ptr<const tools::Tool> namesake) {
  if (!declaration.is_object()) return nullptr;
  auto name = declaration.find("name");
  if (name == declaration.end() || !name->is_string()) return nullptr;

  std::string description;
  if (auto it = declaration.find("description"); it != declaration.end() && it->is_string()) {
    description = it->get<std::string>();
  }
  json schema{{"properties", json::object()}, {"type", "object"}};
  // Presence alone decides: {"input_schema": null, "parameters": {...}} yields a null schema and
  // "parameters" is not consulted.
  if (auto it = declaration.find("input_schema"); it != declaration.end()) {
    schema = *it;
  } else if (auto p = declaration.find("parameters"); p != declaration.end()) {
    schema = *p;
  }
  bool deferred = false;
  if (auto it = declaration.find("deferred"); it != declaration.end() && it->is_boolean()) {
    deferred = it->get<bool>();
  }
  std::vector<std::string> tags;
  if (auto it = declaration.find("tags"); it != declaration.end()) tags = string_elements(*it);
  std::optional<std::string> snippet;
  if (auto it = declaration.find("prompt_snippet"); it != declaration.end() && it->is_string()) {
    snippet = it->get<std::string>();
  }
  std::optional<std::vector<std::string>> guidelines;
  if (auto it = declaration.find("prompt_guidelines"); it != declaration.end()) {
    std::vector<std::string> lines = string_elements(*it);
    // [] and [3] both end as nullopt, not as an empty list. An empty prompt_snippet string, by
    // contrast, is kept.
    if (!lines.empty()) guidelines = std::move(lines);
  }
  return std::make_shared<BridgeRpcTool>(
      name->get<std::string>(), std::move(description), std::move(schema), deferred,
      std::move(tags), std::move(snippet), std::move(guidelines), std::move(chat_request_id),
      std::move(broker), std::move(namesake));
}

base::Response handle_tool_update(const base::Request& request, const ToolRpcBroker& broker) {
  return handle_rpc(request, "invalid tool.update params",
                    [&broker](const std::string& id, tools::ToolResult result) {
                      return broker.update(id, std::move(result));
                    });
}

base::Response handle_tool_respond(const base::Request& request, const ToolRpcBroker& broker) {
  return handle_rpc(request, "invalid tool.respond params",
                    [&broker](const std::string& id, tools::ToolResult result) {
                      return broker.respond(id, std::move(result));
                    });
}

}  // namespace tessaron::core::chat
