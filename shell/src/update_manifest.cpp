/*
 * Turns manifest text into an offer, orders version strings and decides which addresses may be
 * used. Versions are split into string_view pieces of the caller's text, so a Version must not
 * outlive that text. parse_version does the validation that the comparison relies on;
 * parse_update_manifest calls it too, so the version in a returned offer can be compared.
 */
#include "update_manifest.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "url_scope.h"

namespace lumenary {
namespace {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;  // empty: a release
};

bool numeric(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejects "01" and values beyond unsigned long long, for which from_chars reports an error; "0"
// alone is valid.
std::optional<unsigned long long> number(std::string_view text) {
  if (!numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces so that callers can reject them: "1..2" gives "1", "" and "2". Even empty
// text gives one part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata goes first, because it may contain a hyphen: in "1.2.0+a-b" the "-b" is no
  // pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version version{*major, *minor, *patch, {}};
  if (core.size() < text.size()) {
    version.pre = split(text.substr(core.size() + 1), '.');
    for (auto part : version.pre) {
      // "1.2.0-" yields one empty identifier after the core, so it is refused here.
      if (part.empty()) return std::nullopt;
      if (numeric(part) && !number(part)) return std::nullopt;  // no leading zeros
    }
  }
  return version;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = numeric(a), b_number = numeric(b);
  if (a_number && b_number) {
    // The dereference relies on parse_version having refused numeric identifiers that number
    // cannot convert.
    auto x = *number(a), y = *number(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a_number != b_number) return a_number ? -1 : 1;  // numbers sort first
  // Byte order, so "rc10" sorts below "rc2", while "rc.10" sorts above "rc.2" because 10 and 2 are
  // compared as numbers.
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  // The first differing part decides: 1.10.0 against 1.9.0 gives 1, since 10 is above 9.
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  if (x->pre.empty() || y->pre.empty()) {
    // 1.0.0 against 1.0.0-rc.1 gives 1; two equal releases give 0.
    return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  }
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    if (int order = compare_identifiers(x->pre[i], y->pre[i])) return order;
  }
  // When the shared identifiers are equal, the longer list is higher: 1.0.0-rc against 1.0.0-rc.1
  // gives -1.
  return x->pre.size() == y->pre.size() ? 0 : (x->pre.size() < y->pre.size() ? -1 : 1);
}

std::variant<UpdateOffer, ManifestFailure> parse_update_manifest(std::string_view text,
                                                                 std::string_view platform) {
  // With false as the last argument, bad text yields a discarded value instead of an exception.
  auto manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return ManifestFailure{"the update manifest is not JSON"};
  }
  // Returns a pointer into the manifest, or null when the member is absent or not a string; the
  // offer copies the texts before the manifest goes away.
  auto string_field = [](const nlohmann::json& object, const char* name) -> const std::string* {
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                       : nullptr;
  };
  const std::string* version = string_field(manifest, "version");
  if (!version || !parse_version(*version)) {
    return ManifestFailure{"the update manifest has no valid version"};
  }
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return ManifestFailure{"the update manifest lists no platforms"};
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return ManifestFailure{"the update manifest has no package for " + std::string(platform)};
  }
  const std::string* url = string_field(*entry, "url");
  const std::string* signature = string_field(*entry, "signature");
  if (!url || !signature || url->empty() || signature->empty()) {
    return ManifestFailure{"the update manifest's package has no address or signature"};
  }
  const std::string* notes = string_field(manifest, "notes");
  const std::string* date = string_field(manifest, "pub_date");
  return UpdateOffer{*version, notes ? *notes : "", date ? *date : "", *url, *signature};
}

bool update_url_allowed(std::string_view url, bool allow_loopback_http) {
  auto parsed = parse_http_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  // The host must be exactly this text, so "localhost" is refused even with the flag set.
  return allow_loopback_http && parsed->scheme == "http" && parsed->host == "127.0.0.1";
}

}  // namespace lumenary
