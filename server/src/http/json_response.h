// A JSON answer for the handlers: the body serialised compactly. Text that is
// not valid UTF-8 (imported history, names a client sent) is replaced rather
// than failing the whole answer.
#pragma once

#include <nlohmann/json.hpp>

#include "http/http_types.h"

namespace lumenary::server {

inline Response jsonResponse(int status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

}  // namespace lumenary::server
