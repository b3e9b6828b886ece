// The per-user install layout: <root>/<version>/<program> beside a `current`
// link that the updater switches to the installed version.
#pragma once

#include <filesystem>

namespace lumenary {

// The lasting path of an installed program: <root>/current/<program> for an
// executable at <root>/<version>/<program> when <root>/current is a link, so
// what records it (a relaunch, the ingest agent's autostart entry) keeps
// working once an update replaced and removed that version folder. Any other
// path comes back unchanged.
std::filesystem::path path_through_current(const std::filesystem::path& executable);

}  // namespace lumenary
