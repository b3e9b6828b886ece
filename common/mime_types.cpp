/*
 * Matches the end of a file name against a fixed table of content types.
 */
#include "mime_types.h"

#include <array>

namespace lumenary {

std::string_view mime_type_for(std::string_view file_name) {
  struct Entry {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr std::array<Entry, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The dot is part of each entry, so app.mjs matches .mjs and not .js. The comparison is
  // case-sensitive: A.PNG gets the default. The size check keeps the subtraction from wrapping on
  // names shorter than the extension.
  for (const auto& entry : kTypes) {
    if (file_name.size() >= entry.extension.size() &&
        file_name.substr(file_name.size() - entry.extension.size()) == entry.extension) {
      return entry.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace lumenary
