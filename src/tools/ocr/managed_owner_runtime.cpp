/*
 * Adapts the managed Python runtime's owner functions to the OCR tool's OwnerRuntime interface by
 * copying fields between the two sides' structs. An owner record becomes the same hint for the
 * manifest check and for materialisation, so both go by one description of the owner. Failures
 * pass through with the error the runtime gave, and the sole state is the options, set at
 * construction.
 */
#include "tools/ocr/managed_owner_runtime.h"

#include "tools/python_runtime/owner_materialize.h"
#include "tools/python_runtime/owner_runtime.h"

namespace tessaron::tools::ocr {
namespace {

namespace py = python_runtime;

py::PythonRuntimeOwnerHint owner_hint(const OwnerRecord& owner) {
  py::PythonRuntimeOwnerHint hint{.id = owner.id,
                                  .label = owner.label,
                                  .source = owner.source,
                                  .source_root = owner.source_root};
  for (const auto& script : owner.scripts) {
    hint.scripts.push_back(
        {.name = script.name, .target = script.script, .requirements = script.requirements});
  }
  return hint;
}

class ManagedOwnerRuntime final : public OwnerRuntime {
 public:
  explicit ManagedOwnerRuntime(py::OwnerMaterializeOptions options)
      : options_(std::move(options)) {}

  // Looks the paths up by id alone: ensure_ocr_runtime() needs the root from here to write the
  // runner script before it calls materialize().
  base::Result<OwnerEnvironment, std::string> environment(
      const std::string& owner_id) const override {
    auto env = py::python_script_runtime_environment(owner_id);
    if (!env) return base::Err(env.error());
    return OwnerEnvironment{.owner_id = env->id,
                            .root = env->root,
                            .venv = env->venv,
                            .bin = env->bin,
                            .manifest = env->manifest};
  }

  bool manifest_matches(const OwnerEnvironment& environment,
                        const OwnerRecord& owner) const override {
    return py::owner_manifest_contract_match({.id = environment.owner_id,
                                              .root = environment.root,
                                              .venv = environment.venv,
                                              .bin = environment.bin,
                                              .manifest = environment.manifest},
                                             owner_hint(owner));
  }

  // The environment made is dropped on success, so a caller that needs its paths asks
  // environment() again, as run_runner() does.
  base::Result<void, std::string> materialize(const OwnerRecord& owner,
                                              const base::WaitBounds& bounds) const override {
    auto env = py::materialize_python_runtime_owner(owner_hint(owner), bounds, options_);
    if (!env) return base::Err(env.error());
    return {};
  }

 private:
  py::OwnerMaterializeOptions options_;
};

}  // namespace

// An overload rather than a default argument: the header only declares the options type, and a
// default would need its definition in each caller.
std::shared_ptr<const OwnerRuntime> managed_owner_runtime() {
  return std::make_shared<ManagedOwnerRuntime>(py::OwnerMaterializeOptions{});
}

std::shared_ptr<const OwnerRuntime> managed_owner_runtime(py::OwnerMaterializeOptions options) {
  return std::make_shared<ManagedOwnerRuntime>(std::move(options));
}

}  // namespace tessaron::tools::ocr
