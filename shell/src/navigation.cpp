/*
 * Sorts an address by comparing its start with the app's origin as plain, case-sensitive text,
 * then by how its path ends.
 */
#include "navigation.h"

namespace lumenary {

NavigationTarget classify_navigation(std::string_view url, std::string_view app_origin) {
  if (url == "about:blank") return NavigationTarget::kAppPage;
  if (app_origin.empty() || url.substr(0, app_origin.size()) != app_origin) {
    return NavigationTarget::kOutside;
  }
  std::string_view rest = url.substr(app_origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return NavigationTarget::kOutside;  // e.g. lumenary://localhost.evil/
  }
  // The query and fragment are cut first: "/terms.html?x=1" still ends in ".html" and opens a
  // document window, while "/index.html#a" stays the app page.
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  // Static documents of the interface; the app itself is index.html (or "/").
  static constexpr std::string_view kSuffix = ".html";
  if (path != "/index.html" && path.size() > kSuffix.size() &&
      path.substr(path.size() - kSuffix.size()) == kSuffix) {
    return NavigationTarget::kDocumentWindow;
  }
  return NavigationTarget::kAppPage;
}

}  // namespace lumenary
