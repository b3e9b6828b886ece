// The HTTP side of standing rules: GET /me/rules, POST /me/rules/{id}/accept
// and …/dismiss, POST /me/corrections and /me/corrections/remove. Called on
// the I/O thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/http_types.h"
#include "http/router.h"
#include "rules/miner.h"
#include "storage/store.h"

namespace lumenary::server::rules {

// True for every path these routes answer, whatever the method.
bool ownsPath(const std::vector<std::string>& segments);

// Answers an authenticated request on one of those paths; `miner` may be
// null (then nothing runs in the background and `mining` stays false).
Response handle(Store& store, RuleMiner* miner, const User& user, const std::string& method,
                const std::vector<std::string>& segments, const std::string& body, int64_t now);

// Puts these routes into the table; `miner` may be null as above.
void registerRuleRoutes(RouteTable<User>& table, Store& store, RuleMiner* miner, Clock clock);

}  // namespace lumenary::server::rules
