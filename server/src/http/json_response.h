// A JSON answer for the handlers: the body serialised compactly. Text that is
// not valid UTF-8 (imported history, names a client sent) is replaced rather
// than failing the whole answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http_types.h"

namespace lumenary::server {

inline Response jsonResponse(int status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

// A request body as a JSON object ("{}" when empty); nothing when it is not one.
inline std::optional<nlohmann::json> parseJsonObject(const std::string& body) {
  nlohmann::json value =
      nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The error answer every operation uses: {"error": message, "code": code}.
inline Response errorResponse(int status, const std::string& message, const std::string& code) {
  return jsonResponse(status, nlohmann::json{{"error", message}, {"code", code}});
}

}  // namespace lumenary::server
