// What an update origin offers: the manifest at "{origin}/latest.json",
//   {"version": "0.4.0", "notes": "…", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<.minisig text>"}}}
// and how versions compare (semantic versions; a pre-release is lower than its release).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumenary {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Negative, zero or positive as a is lower, equal or higher than b; nothing
// when either is not a semantic version. Build metadata ("+…") is ignored.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // the package's .minisig text
};

struct ManifestFailure {
  std::string message;
};

// The offer for `platform`; a failure names what is wrong with the manifest.
std::variant<UpdateOffer, ManifestFailure> parse_update_manifest(
    std::string_view text, std::string_view platform = kUpdatePlatform);

// Only https origins, unless `allow_loopback_http` (test mode) and the origin
// is http://127.0.0.1:PORT. The package URL must satisfy the same rule.
bool update_url_allowed(std::string_view url, bool allow_loopback_http);

}  // namespace lumenary
