#pragma once

// The request methods whose names begin with "images.":
//   images.save                {conversation_id, media_type, data} -> {ref}
//   images.resolve-ref         {ref}                               -> {path}
//   images.delete-conversation {conversation_id}                   -> "ok"
// Each also reads "images_dir". -2 "missing params" without params, -2
// "missing params.<name>" for the first missing string (table order), -3
// with the image store's error text, -1 "unknown images method: {}".

#include <stop_token>

#include "base/protocol.h"
#include "session/image_store.h"

namespace tessaron::session {

// The image store of a request: "images_dir" when it is a JSON string.
ImageStore resolve_image_store(const base::Request& request, const ImageStoreOptions& options);

// Answers one "images." request; save and delete-conversation race `token`
// when it has a stop state. Every outcome is a response. Thread-safe.
base::Response handle_images_request(const base::Request& request, std::stop_token token,
                                     const ImageStoreOptions& options = {});

}  // namespace tessaron::session
