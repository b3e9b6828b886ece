// GET /notifications (unread first), POST /notifications/{id}/read and
// POST /notifications/{id}/claim. Another user's notification is 404, like
// an unknown one. The stream is served by long_streams.h. I/O thread only.
#pragma once

#include <string>
#include <vector>

#include "http/http_types.h"
#include "notifications/notification_store.h"
#include "storage/store.h"

namespace lumenary::server {

using Segments = std::vector<std::string>;

Response notificationRoute(NotificationStore& notes, const User& user, const Request& request,
                           const Segments& segments, int64_t now);

}  // namespace lumenary::server
