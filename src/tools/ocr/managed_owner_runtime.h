#pragma once

// The OCR tool's owner runtime in production: the managed Python runtime's
// owner functions (paths, manifest check, materialisation with the shim
// program beside the executable).

#include <memory>

#include "tools/ocr/ocr_runtime.h"

namespace tessaron::tools::ocr {

std::shared_ptr<const OwnerRuntime> managed_owner_runtime();

}  // namespace tessaron::tools::ocr
