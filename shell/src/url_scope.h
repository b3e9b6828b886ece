// URL parsing and the two URL scopes of the shell's services.
//
// The HTTP client may reach only the local API (http://127.0.0.1:3847/…, or the
// port a test run gives it) and
// the hosted API origin followed by "/…". The URL is parsed strictly before it
// is matched, and anything a parser could read two ways (user info, percent
// signs or odd characters in the host, back slashes, white space, non-ASCII) is
// refused. The request is then sent to the URL rebuilt from the parsed parts,
// so the transfer library connects exactly where the check looked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumenary {

struct ParsedHttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv4 address or a registered name
  int port = 0;        // explicit or the scheme's default
  std::string path;    // begins with "/"; "/" when the URL had none
  std::string query;   // without the "?"; empty when none
  bool has_query = false;

  // scheme://host[:port]/path?query (port omitted when it is the default) —
  // what is handed to the transfer.
  std::string normalized() const;
};

// Parses an absolute http(s) URL; nothing when it is malformed or ambiguous.
std::optional<ParsedHttpUrl> parse_http_url(std::string_view url);

inline constexpr int kLocalApiPort = 3847;

// The URL to send when `url` is within the HTTP client's scope, else nothing.
// `hosted_origin` may be empty (no hosted API).
std::optional<std::string> http_scope_url(std::string_view url, std::string_view hosted_origin,
                                          int local_api_port = kLocalApiPort);

// The port of a local API origin given as exactly "http://127.0.0.1:PORT";
// nothing for anything else.
std::optional<int> local_api_port_of(std::string_view origin);

// The URL opener's scope: "mailto:", "tel:", "http://" and "https://" (schemes
// compared without regard to letter case). Control characters are refused.
bool opener_url_allowed(std::string_view url);

}  // namespace lumenary
