#pragma once

// Tools that the host declares and executes itself. A call writes a
// "tool.execute" line and waits, without a time limit, for the host's
// "tool.respond"; "tool.update" reports progress meanwhile; cancelling the
// call writes "tool.cancel".
//
//   {"data":{"name":"lookup","params":{...},"request_id":"toolrpc-1"},"event":"tool.execute","id":"7"}
//   {"data":{"request_id":"toolrpc-1"},"event":"tool.cancel","id":"7"}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/protocol.h"
#include "core/chat/output.h"
#include "tools/tool.h"

namespace tessaron::core::chat {

// The pending client-executed calls of a process. Copies are cheap and share
// the output sender, the pending calls and the id counter, so ids
// ("toolrpc-1", "toolrpc-2", ...) are never reused while any copy lives.
// Thread-safe: the table's lock is held for one insertion, lookup or
// removal, never while a call waits or a line is sent.
class ToolRpcBroker {
 public:
  explicit ToolRpcBroker(OutputSender output);

  // Runs one call: registers it, sends "tool.execute" (a refused send is
  // dropped and the call still waits) and waits for the host. Updates go to
  // `context.report`. Returns the host's result unchanged;
  // "tool RPC response channel closed" when the call was dropped without
  // one; "Tool execution cancelled" after `context.cancel` was stopped (then
  // "tool.cancel" is sent). However it returns, the call is no longer
  // pending afterwards (an exception of the update callback included, which
  // reaches the caller). Blocks the calling thread.
  tools::ToolResult request(const std::optional<std::string>& chat_request_id,
                            const std::string& tool_name, const nlohmann::json& arguments,
                            const tools::ToolContext& context) const;

  // Hands a progress result to the pending call `request_id`; false when no
  // such call is pending.
  bool update(const std::string& request_id, tools::ToolResult result) const;
  // Ends the pending call `request_id` with `result`; false when no such
  // call is pending.
  bool respond(const std::string& request_id, tools::ToolResult result) const;

  // Number of calls pending now.
  std::size_t pending_count() const;

 private:
  struct Item {
    bool final = false;
    tools::ToolResult result;
  };
  struct Pending {
    base::Channel<Item>::Sender sender;
  };
  struct Shared {
    OutputSender output;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
    std::atomic<std::uint64_t> counter{0};
  };

  std::shared_ptr<Pending> find(const std::string& request_id) const;
  std::shared_ptr<Pending> take(const std::string& request_id) const;

  std::shared_ptr<Shared> shared_;
};

// Reads one element of a chat's "tools" parameter: none when "name" is not a
// string. "description" a string, else ""; the schema "input_schema" as
// given (null too), else "parameters", else {"properties":{},"type":"object"};
// "deferred" only a JSON true; "tags" the strings of an array; "prompt_snippet"
// when a string; "prompt_guidelines" the strings of an array, none when no
// string is left. `namesake`, when given, is the built-in tool of the same
// name: the host's tool declares its places (Tool::places), so a call of it
// is judged, and its place resolved, as the built-in's would be.
std::shared_ptr<tools::Tool> build_bridge_rpc_tool(
    const nlohmann::json& declaration, std::optional<std::string> chat_request_id,
    ToolRpcBroker broker, std::shared_ptr<const tools::Tool> namesake = nullptr);

// "tool.update" and "tool.respond" of the host: params {"request_id":
// string, "result": ToolResult}. Result "ok"; errors (-2, nothing changed):
// "missing params", "invalid tool.update params" / "invalid tool.respond
// params", "unknown tool RPC request: {request_id}". Never wait.
base::Response handle_tool_update(const base::Request& request, const ToolRpcBroker& broker);
base::Response handle_tool_respond(const base::Request& request, const ToolRpcBroker& broker);

}  // namespace tessaron::core::chat
