// The version this executable runs as: what the page reads, what the About
// dialog shows and what the updater compares offers with. It is defined by
// the executable (shell/version/app_version.cpp), in a translation unit of its
// own, so a build that differs only in its version shares every other object.
#pragma once

#include <string_view>

namespace lumenary {

std::string_view app_version();

}  // namespace lumenary
