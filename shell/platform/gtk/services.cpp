// Platform services of the bridge. The URL opener and the HTTP client arrive
// with the services work; until then they refuse.
#include "services.h"

namespace lumenary::gtk {

bool handle_service_method(const std::string& method, const nlohmann::json&,
                           const BridgeReply& reply) {
  if (method == "opener.openUrl" || method == "opener.revealItem") {
    reply({{"ok", false}, {"error", "The URL opener is not available yet"}});
    return true;
  }
  if (method == "updater.check") {
    reply({{"ok", true}, {"value", nullptr}});
    return true;
  }
  return false;
}

void install_services(WebKitWebView*) {}

bool intercept_external_navigation(WebKitNavigationAction*) { return false; }

}  // namespace lumenary::gtk
