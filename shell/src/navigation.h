// Where a navigation of the main web view may go. The view never leaves the
// interface: its own page loads in place, the interface's static documents
// (Terms, Privacy) open in a document window inside the app, and everything
// else is decided by the outside-link rules (the system browser or nothing).
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace lumenary {

enum class NavigationTarget { kAppPage, kDocumentWindow, kOutside };

// `app_origin` is "lumenary://localhost" or the development server's origin.
NavigationTarget classify_navigation(std::string_view url, std::string_view app_origin);

}  // namespace lumenary
