/*
 * Converts text between its plain form and the forms used in URLs, form bodies and HTML.
 * parseQuery builds on urlDecode, which reports a malformed escape as an empty optional so that a
 * bad pair can be dropped without losing the rest. The functions share no state and return new
 * strings or maps.
 */
#include "http/http_util.h"

#include <cctype>

namespace lumenary::server {
namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string urlEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would be invalid for isalnum and would index kHex
  // out of range. A space, 0x20, becomes %20.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> urlDecode(std::string_view text, bool form) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
      // the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&&b&a=2" gives a → "1" and b → "": the empty pair is skipped, a key without '=' gets an
// empty value, and emplace keeps the first a.
std::map<std::string, std::string> parseQuery(std::string_view text, bool form) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Splitting comes before decoding, so an encoded %26 or %3D stays part of the key or value
      // instead of acting as a separator.
      auto key = urlDecode(pair.substr(0, eq), form);
      auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                : urlDecode(pair.substr(eq + 1), form);
      if (key && value) out.emplace(*key, *value);
    }
    start = end + 1;
  }
  return out;
}

// Escapes in one pass and does not recognise existing entities: "&lt;" becomes "&amp;lt;", so call
// it once per text.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string trimWhitespace(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(space) - begin + 1));
}

// The Host header only chooses between two fixed origins and is never copied into the result; a
// missing or different host gives 127.0.0.1.
std::string localOrigin(const Request& request, uint16_t port) {
  const std::string text = std::to_string(port);
  return request.header("host") == "localhost:" + text ? "http://localhost:" + text
                                                       : "http://127.0.0.1:" + text;
}

}  // namespace lumenary::server
