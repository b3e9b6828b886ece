// Text helpers for HTTP: percent-encoding, query and form parsing, HTML escaping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace lumenary::server {

std::string urlEncode(std::string_view text);
// Nothing when the text has a malformed escape. '+' becomes a space only in forms.
std::optional<std::string> urlDecode(std::string_view text, bool form = false);
// Query string or form body into a map; later duplicates are ignored; malformed pairs skipped.
std::map<std::string, std::string> parseQuery(std::string_view text, bool form = false);
std::string htmlEscape(std::string_view text);
// The text without leading and trailing ASCII white space.
std::string trimWhitespace(std::string_view text);
// This server's origin as the client reached it (localhost or 127.0.0.1).
std::string localOrigin(const Request& request, uint16_t port);

}  // namespace lumenary::server
