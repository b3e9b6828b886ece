// The running version: the build settings' version, unless the build gives
// another one (LUMENARY_APP_VERSION; the desktop update test builds a copy of
// the shell that way to have a newer version to install).
#include "app_version.h"

#include "build_settings.h"

namespace lumenary {

std::string_view app_version() {
#ifdef LUMENARY_APP_VERSION
  return LUMENARY_APP_VERSION;
#else
  return build_settings::kVersion;
#endif
}

}  // namespace lumenary
