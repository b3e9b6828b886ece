// GET /usage: the signed-in user's model calls over a period, by day, model,
// workload and conversation.
#pragma once

#include "base/clock.h"
#include "http/router.h"
#include "storage/database.h"
#include "storage/store.h"

namespace lumenary::server {

void registerUsageRoutes(RouteTable<User>& table, Database& db, Clock clock);

}  // namespace lumenary::server
