/*
 * Splits request paths and route patterns into segments, so that matching works one segment at a
 * time. pathSegments decodes each request path anew, while pathPattern splits its text once and
 * returns a test that keeps its own copy of the parts.
 */
#include "http/router.h"

#include "http/http_util.h"

namespace lumenary::server {

std::optional<Segments> pathSegments(const std::string& path) {
  Segments segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Decoding comes after the split, so an encoded slash (%2F) stays inside its segment instead
    // of starting a new one.
    auto decoded = urlDecode(std::string_view(path).substr(start, end - start));
    if (!decoded) return std::nullopt;
    segments.push_back(*decoded);
    start = end + 1;
  }
  while (!segments.empty() && segments.back().empty()) segments.pop_back();
  return segments;
}

PathMatch pathPattern(std::string_view text) {
  Segments parts;
  for (size_t start = 1; start <= text.size();) {
    size_t end = std::min(text.find('/', start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return [parts](const Segments& segments) {
    if (parts.size() != segments.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] != "*" && parts[i] != segments[i]) return false;
    }
    return true;
  };
}

std::string firstSegment(std::string_view pattern) {
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  return std::string(pattern.substr(0, pattern.find('/')));
}

}  // namespace lumenary::server
