/*
 * Answers the three image requests by picking strings out of the params, opening a store for that
 * one request and turning its result into a response. The method name is judged first, then the
 * presence of params, then each string in turn. Resolving a reference runs in place, as it touches
 * no file, while removing and saving go through cancelable_response, whose operations capture the
 * store and their strings by value.
 */
#include "session/images_handler.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "session/cancelable.h"
#include "session/layout.h"

namespace tessaron::session {
namespace {

using base::Request;
using base::Response;

Response missing(const Request& request, std::string_view name) {
  return Response::err(request.id, base::kErrorInvalidRequest,
                       "missing params." + std::string(name));
}

}  // namespace

// An "images_dir" that string_param does not yield leaves the root unset, and open then picks the
// default.
ImageStore resolve_image_store(const Request& request, const ImageStoreOptions& options) {
  std::optional<std::filesystem::path> root;
  if (auto dir = base::string_param(request, "images_dir")) root = std::filesystem::path(*dir);
  return ImageStore::open(root, options);
}

Response handle_images_request(const Request& request, std::stop_token token,
                               const ImageStoreOptions& options) {
  const std::string& method = request.method;
  const bool save = method == "images.save";
  const bool resolve = method == "images.resolve-ref";
  const bool remove = method == "images.delete-conversation";
  if (!save && !resolve && !remove) {
    return Response::err(request.id, base::kErrorUnknownMethod, "unknown images method: " + method);
  }
  // This comes before the test for params, so string_param is also called on a request that has
  // none.
  const ImageStore store = resolve_image_store(request, options);
  if (!request.params) {
    return Response::err(request.id, base::kErrorInvalidRequest, "missing params");
  }
  if (resolve) {
    auto ref = base::string_param(request, "ref");
    if (!ref) return missing(request, "ref");
    auto path = store.resolve_ref(*ref);
    if (!path) return Response::err(request.id, base::kErrorFailed, path.error().text());
    // The JSON library throws when it serializes a string that is not valid UTF-8, so the path
    // goes through path_display first.
    return Response::ok(request.id, nlohmann::json{{"path", path_display(*path)}});
  }
  auto conversation_id = base::string_param(request, "conversation_id");
  if (!conversation_id) return missing(request, "conversation_id");
  if (remove) {
    auto done = cancelable_response<bool, ImageStoreError>(
        request, token,
        [store,
         id = *conversation_id](std::stop_token stop) -> base::Result<bool, ImageStoreError> {
          auto removed = store.delete_conversation(id, stop);
          if (!removed) return base::Err(std::move(removed).error());
          return true;
        });
    // The error side already holds a finished Response, so it is returned as it is.
    if (!done) return std::move(done).error();
    return Response::ok(request.id, "ok");
  }
  auto media_type = base::string_param(request, "media_type");
  if (!media_type) return missing(request, "media_type");
  const auto data_member =
      request.params->is_object() ? request.params->find("data") : request.params->end();
  if (data_member == request.params->end() || !data_member->is_string()) {
    return missing(request, "data");
  }
  // The image is large: a request that cannot be cancelled decodes it in
  // place; a racing operation owns a copy, as it may outlive the request.
  std::string_view data = data_member->get_ref<const std::string&>();
  // Stays null when the request cannot be cancelled; `data` then points into the request's own
  // params.
  std::shared_ptr<const std::string> owned;
  if (token.stop_possible()) {
    owned = std::make_shared<const std::string>(data);
    // The view must move to the copy, or the operation would still read the request's string. The
    // lambda captures `owned` only to keep these bytes alive; sharing the pointer means copying
    // the lambda does not copy the image.
    data = *owned;
  }
  auto ref = cancelable_response<std::string, ImageStoreError>(
      request, token,
      [store, id = std::move(*conversation_id), media_type = std::move(*media_type), owned,
       data](std::stop_token stop) { return store.save(id, media_type, data, stop); });
  if (!ref) return std::move(ref).error();
  return Response::ok(request.id, nlohmann::json{{"ref", *ref}});
}

}  // namespace tessaron::session
