#include "core/stdio/runtime.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/child_table.h"
#include "base/log.h"
#include "base/null_streams.h"
#include "base/standard_descriptors.h"
#include "base/termination_signals.h"
#include "base/unique_fd.h"
#include "core/dispatch.h"
#include "core/permission/broker.h"
#include "core/security_context.h"
#include "core/tool_methods/tool_methods.h"
#include "session/store.h"
#include "tools/policy/engine.h"
#include "tools/process/runtime_detect.h"
#include "tools/python_runtime/managed_runtime.h"
#include "tools/python_runtime/python_execute_tool.h"

namespace tessaron::core::stdio {
namespace {

chat::ChatServices make_chat_services(RuntimeProfile profile) {
  chat::ChatServices services;
  services.store = default_store_services(profile);
  const auto& tools = tool_methods::default_tool_services();
  const auto process = tools.process;
  services.builtin_tools = chat::default_builtin_tools(process);
  services.builtin_tools.cloud_run_process =
      chat::default_builtin_tools(tools.cloud_process).run_process;
  services.builtin_tools.python_execute = [process](const std::filesystem::path& cwd) {
    return std::make_shared<tools::python_runtime::PythonExecuteTool>(cwd.string(), std::nullopt,
                                                                      std::nullopt, process);
  };
  return services;
}

// A copy of `fd` at 3 or above that child processes do not inherit. For a
// descriptor the process was started without, a stand-in for a closed one:
// a read from the input, or a write to the output, fails with EBADF as it
// did on the closed descriptor, and the server ends as it then did (the
// input at its end, the output lost).
base::UniqueFd private_copy(int fd) {
  if (base::closed_at_start(fd)) return base::closed_stand_in();
  return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

const chat::ChatServices& process_chat_services(RuntimeProfile profile) {
  static const chat::ChatServices unrestricted = make_chat_services(kUnrestrictedProfile);
  static const chat::ChatServices cloud = make_chat_services(kCloudProfile);
  return profile.is_cloud() ? cloud : unrestricted;
}

AgentHandler process_agent_handler() {
  return [](const base::Request& request, const chat::OutputSender& output, std::stop_token cancel,
            const chat::ToolRpcBroker& broker, RuntimeProfile profile,
            const chat::BeforeAnswer& answering) {
    return chat::handle(request, output, std::move(cancel), broker, profile,
                        process_chat_services(profile), answering);
  };
}

PlainHandler make_process_plain_handler(chat::OutputSender output) {
  SecurityContext context{std::make_shared<tools::policy::PolicyEngine>(),
                          std::make_shared<permission::PermissionBroker>(std::move(output)),
                          make_backup_session_table()};
  return [context = std::move(context)](base::Request request, RuntimeProfile profile,
                                        std::optional<std::stop_token> cancel, AnswerOnce* answer) {
    return handle_with_profile(std::move(request), profile, context, std::move(cancel), answer);
  };
}

StdioLeftovers run_stdio(const StdioOptions& options) {
  base::log::install_stderr_logging_from_env();
  base::UniqueFd input = private_copy(STDIN_FILENO);
  base::UniqueFd output = private_copy(STDOUT_FILENO);
  if (!input.valid() || !output.valid()) {
    // Without copies the protocol stays where it is; children then share it.
    input.reset();
    output.reset();
  } else {
    // What children that inherit descriptor 0 read in place of the
    // protocol's input: nothing (base/null_streams.h).
    if (auto empty = base::null_input(); empty) ::dup2(empty->get(), STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  StdioServices services;
  services.make_plain = &make_process_plain_handler;
  services.agent = process_agent_handler();
  services.input_fd = input.valid() ? input.get() : STDIN_FILENO;
  services.output_fd = output.valid() ? output.get() : STDOUT_FILENO;
  services.end_children = [] {
    // The kill signal is not waited out; the limit only bounds a child
    // the system cannot end (one stuck in the kernel).
    static_cast<void>(base::process_children().end_all(std::chrono::seconds(2)));
  };
  services.end_background = [] {
    // The probes' rounds end at once (their probes were ended with the
    // children) and their threads are joined.
    tools::process::DetectedRuntimes::end_rounds();
    tools::python_runtime::ManagedPythonRuntime::process_wide()->end_preparations();
  };
  // The stop's grace: the running requests' grace, then the children's
  // end, the background work and the last lines. Past it the process ends
  // whatever a thread is stuck in (a lookup on a mount that never answers):
  // its children are killed and the lines already written stay written.
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(services.stop_grace) +
                     std::chrono::seconds(5);
  services.stop_begun = [grace](int status, std::shared_ptr<const base::OutputProgress> output) {
    base::end_process_within(grace, status, std::move(output));
  };
  // A SIGTERM takes the orderly stop: the line reader wakes on this
  // descriptor. It stays open for the life of the process, so a late
  // signal never writes to a descriptor number reused meanwhile.
  static const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd >= 0) {
    services.stop_fd = stop_fd;
    // The same grace: past it the signal ends the process without the rest
    // of the stop.
    base::set_orderly_stop(
        [] {
          const std::uint64_t one = 1;
          static_cast<void>(::write(stop_fd, &one, sizeof one));
        },
        grace);
  }
  return run_stdio_with_options(options, std::move(services));
}

}  // namespace tessaron::core::stdio
