/*
 * Lists a user's notifications and marks single ones as read or claimed. The route handler picks
 * the operation from the method and the number of path segments, passes the user's id to the store
 * with each call, and turns a missing result into a 404.
 */
#include "notifications/notification_api.h"

#include <nlohmann/json.hpp>

#include "http/json_response.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr int64_t kNotificationListLimit = 200;

Response reply(int status, const json& body) {
  return Response{status, "application/json", {}, body.dump()};
}

}  // namespace

// The first segment is the mount name, so GET needs one segment and a POST such as
// notifications/n1/read needs three, with the id in the middle.
Response notificationRoute(NotificationStore& notes, const User& user, const Request& request,
                           const Segments& segments, int64_t now) {
  const std::string& method = request.method;
  if (segments.size() == 1 && method == "GET") {
    json list = json::array();
    for (const NotificationRecord& n : notes.list(user.id, kNotificationListLimit)) {
      list.push_back(notificationJson(n));
    }
    return reply(200, json{{"notifications", list}});
  }
  if (segments.size() == 3 && method == "POST" &&
      (segments[2] == "read" || segments[2] == "claim")) {
    const std::string& id = segments[1];
    if (segments[2] == "read") {
      if (!notes.markRead(id, user.id, now)) {
        return errorResponse(404, "Notification not found", "NOTIFICATION_NOT_FOUND");
      }
      return reply(200, json{{"read", true}, {"id", id}});
    }
    auto claimed = notes.claim(id, user.id, now);
    // An empty result means there is no such notification for this user. A false inside it is
    // still a 200, sent as "claimed": false.
    if (!claimed) return errorResponse(404, "Notification not found", "NOTIFICATION_NOT_FOUND");
    return reply(200, json{{"claimed", *claimed}, {"id", id}});
  }
  // A known path with the wrong method ends here too, as a 404.
  return errorResponse(404, "No such operation: " + method + " " + request.path, "NOT_FOUND");
}

// The handler keeps a reference to notes, which must outlive the table, and reads the clock anew
// for each request.
void registerNotificationRoutes(RouteTable<User>& table, NotificationStore& notes, Clock clock) {
  table.mount("notifications",
              [&notes, clock](const User& user, const Request& request, const Segments& segments) {
                return notificationRoute(notes, user, request, segments, clock());
              });
}

}  // namespace lumenary::server
