/*
 * Binds the model and key endpoints to ModelService, which builds the replies; the handlers just
 * pass on the user id, path part and body. The handlers hold the service by reference, so it must
 * outlive the route table.
 */
#include "providers/provider_routes.h"

#include "http/json_response.h"

namespace lumenary::server {

void registerProviderRoutes(RouteTable<User>& table, ModelService& models,
                            std::function<std::optional<User>(const Request&)> authenticate) {
  // Registered as public, so it calls authenticate itself; a failed sign-in leaves user_id empty
  // and still gets a list.
  table.publicRoute("GET", "/models", [&models, authenticate](const Request& request, auto&) {
    std::optional<std::string> user_id;
    if (auto user = authenticate(request)) user_id = user->id;
    return jsonResponse(200, models.modelList(user_id));
  });
  table.route("GET", "/model-keys",
              [&models](const User& user, auto&, auto&) { return models.listKeys(user.id); });
  table.route("PUT", "/model-keys/active", [&models](const User& user, auto& request, auto&) {
    return models.setActiveSource(user.id, request.body);
  });
  table.route("POST", "/model-keys/*", [&models](const User& user, auto& request, auto& s) {
    return models.saveKey(user.id, s[1], request.body);
  });
  table.route("DELETE", "/model-keys/*", [&models](const User& user, auto&, auto& s) {
    return models.removeKey(user.id, s[1]);
  });
}

}  // namespace lumenary::server
