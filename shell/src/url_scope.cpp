/*
 * Parses http(s) URLs into parts and decides from those parts whether a request may be sent. The
 * scope check parses both the URL and the hosted origin, compares scheme, host, port and path, and
 * returns a string rebuilt from the parsed parts instead of the caller's text. The opener check is
 * separate and looks only at control characters and the leading scheme.
 */
#include "url_scope.h"

#include <algorithm>
#include <cctype>

namespace lumenary {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool has_dot_segment(std::string_view path) {
  // The added slash lets a final segment match, so "/v1/.." is found as "/../"; lowering the case
  // makes "%2E" match "%2e".
  const std::string text = lower(path) + "/";
  for (const char* segment : {"/./", "/../", "/%2e/", "/%2e./", "/.%2e/", "/%2e%2e/"}) {
    if (text.find(segment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string ParsedHttpUrl::normalized() const {
  const bool default_port = port == (scheme == "https" ? 443 : 80);
  std::string out = scheme + "://" + host + (default_port ? "" : ":" + std::to_string(port)) + path;
  if (has_query) out += "?" + query;
  return out;
}

std::optional<ParsedHttpUrl> parse_http_url(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses controls, space, DEL and non-ASCII bytes anywhere in the URL, the fragment included,
    // because this runs before the fragment is cut.
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') return std::nullopt;
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedHttpUrl parsed;
  parsed.scheme = lower(url.substr(0, colon));
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);

  // A fragment never reaches the server.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user info
  std::string_view host = authority;
  std::string_view port_text;
  if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    if (port_text.empty()) return std::nullopt;
  }
  // Brackets and percent signs are not host characters, so IPv6 literals such as "[::1]" are
  // refused here.
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  parsed.host = lower(host);
  if (port_text.empty()) {
    parsed.port = parsed.scheme == "https" ? 443 : 80;
  } else {
    // At most five digits keeps stoi far from overflow; 99999 still parses and is then refused by
    // the range check. Leading zeros pass, so "00080" is port 80.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
    parsed.port = std::stoi(std::string(port_text));
    if (parsed.port < 1 || parsed.port > 65535) return std::nullopt;
  }

  const auto question = tail.find('?');
  std::string_view path = tail.substr(0, question);
  parsed.path = path.empty() ? "/" : std::string(path);
  if (question != std::string_view::npos) {
    // Kept apart from the query text so that a bare trailing "?" survives the rebuild.
    parsed.has_query = true;
    parsed.query = std::string(tail.substr(question + 1));
  }
  return parsed;
}

std::optional<int> local_api_port_of(std::string_view origin) {
  auto parsed = parse_http_url(origin);
  if (!parsed || parsed->scheme != "http" || parsed->host != "127.0.0.1") return std::nullopt;
  if (parsed->has_query || parsed->path != "/") return std::nullopt;
  // The port must be written out, and nothing may follow it.
  const std::string written = "http://127.0.0.1:" + std::to_string(parsed->port);
  if (origin != written && origin != written + "/") return std::nullopt;
  return parsed->port;
}

std::optional<std::string> http_scope_url(std::string_view url, std::string_view hosted_origin,
                                          int local_api_port) {
  auto parsed = parse_http_url(url);
  if (!parsed) return std::nullopt;
  // The local API matches on scheme, host and port alone; its path is not restricted.
  if (parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port == local_api_port) {
    return parsed->normalized();
  }
  if (hosted_origin.empty()) return std::nullopt;
  auto origin = parse_http_url(hosted_origin);
  if (!origin || origin->has_query) return std::nullopt;
  if (parsed->scheme != origin->scheme || parsed->host != origin->host ||
      parsed->port != origin->port) {
    return std::nullopt;
  }
  // "{origin}/*": a path prefix in the setting must be followed by "/".
  std::string prefix = origin->path;
  // With the setting's path "/v1" the prefix is "/v1/", so "/v1/items" passes while "/v10/items"
  // and plain "/v1" do not. The parsed path is never empty, which makes back() valid.
  if (prefix.back() != '/') prefix += '/';
  if (parsed->path.rfind(prefix, 0) != 0) return std::nullopt;
  // "/v1/../admin" passes the prefix test yet resolves outside it. With the prefix "/" the whole
  // host is in scope, so dot segments make no difference.
  if (prefix != "/" && has_dot_segment(parsed->path)) return std::nullopt;  // could climb out
  return parsed->normalized();
}

bool opener_url_allowed(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  const std::string head = lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  return head.rfind("mailto:", 0) == 0 || head.rfind("tel:", 0) == 0 ||
         head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

}  // namespace lumenary
