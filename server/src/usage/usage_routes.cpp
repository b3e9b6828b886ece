/*
 * Connects GET /usage to the report: query values become a period, or a 400 with its message, and
 * the period becomes the JSON body. The handler keeps a reference to db, which must outlive the
 * table.
 */
#include "usage/usage_routes.h"

#include "http/http_util.h"
#include "http/json_response.h"
#include "usage/usage_report.h"

namespace lumenary::server {

void registerUsageRoutes(RouteTable<User>& table, Database& db, Clock clock) {
  table.route("GET", "/usage", [&db, clock](const User& user, const Request& request, auto&) {
    auto query = parseQuery(request.query);
    UsagePeriodResult period =
        usagePeriod(query["range"], query["since"], query["timezoneOffsetMinutes"], clock());
    if (!period.period) return errorResponse(400, period.error, "INVALID_REQUEST");
    return jsonResponse(200, usageReport(db, user.id, *period.period));
  });
}

}  // namespace lumenary::server
