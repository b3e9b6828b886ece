// GET /models (no sign-in needed; with one, availability and the default
// follow the user's keys) and the user's provider keys under /model-keys.
#pragma once

#include <functional>
#include <optional>

#include "http/router.h"
#include "providers/model_service.h"
#include "storage/store.h"

namespace lumenary::server {

void registerProviderRoutes(RouteTable<User>& table, ModelService& models,
                            std::function<std::optional<User>(const Request&)> authenticate);

}  // namespace lumenary::server
