// GET /notifications (unread first), POST /notifications/{id}/read and
// POST /notifications/{id}/claim. Another user's notification is 404, like
// an unknown one. The stream is served by long_streams.h. I/O thread only.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "http/http_types.h"
#include "http/router.h"
#include "notifications/notification_store.h"
#include "storage/store.h"

namespace lumenary::server {

Response notificationRoute(NotificationStore& notes, const User& user, const Request& request,
                           const Segments& segments, int64_t now);

// Every operation under /notifications/ (the stream aside).
void registerNotificationRoutes(RouteTable<User>& table, NotificationStore& notes, Clock clock);

}  // namespace lumenary::server
