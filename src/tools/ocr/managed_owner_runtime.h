#pragma once

// The OCR tool's owner runtime in production: the managed Python runtime's
// owner functions (paths, manifest check, materialisation with the shim
// program beside the executable).

#include <memory>

#include "tools/ocr/ocr_runtime.h"

namespace tessaron::tools::python_runtime {
struct OwnerMaterializeOptions;
}  // namespace tessaron::tools::python_runtime

namespace tessaron::tools::ocr {

std::shared_ptr<const OwnerRuntime> managed_owner_runtime();
// The same with the materialisation's runtime detection, executable
// directory and package indexes given (tests run it with a fake uv).
std::shared_ptr<const OwnerRuntime> managed_owner_runtime(
    python_runtime::OwnerMaterializeOptions options);

}  // namespace tessaron::tools::ocr
