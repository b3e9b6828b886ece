// The build operations that answer with one response (GET /builds/{id}/thread,
// POST /builds/{id}/interrupt), the recording of a finished build's
// notification, and the start-up recovery of builds a stopped server left
// running. A build of another user is answered 404, exactly like one that
// does not exist. Single-threaded: the I/O thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builds/build_store.h"
#include "http/http_types.h"
#include "http/router.h"
#include "notifications/notification_api.h"
#include "notifications/notification_store.h"
#include "storage/store.h"

namespace lumenary::server {

// What the handlers need from whoever plays builds.
class BuildHost {
 public:
  virtual ~BuildHost() = default;
  // Stops a running build (it ends "stalled"); false when it is not running here.
  virtual bool interrupt(const std::string& build_id) = 0;
};

Response buildRoute(BuildStore& builds, BuildHost& host, const User& user, const Request& request,
                    const Segments& segments);

// {thread:{seededIntent, events:[{seq,type,actor,content}]}, usageSummary:{calls,costUsd}}
nlohmann::json buildThreadJson(const BuildRecord& build,
                               const std::vector<StoredBuildEvent>& events);

// Stores the notification of a build that just ended. The conversation is
// named only while it still exists, so a report is never sent into a deleted one.
NotificationRecord recordBuildNotice(Store& store, NotificationStore& notes,
                                     const BuildRecord& build, const BuildNotice& notice,
                                     int64_t now);

// Ends every build a stopped server left running as stalled, with its
// notification. Run once at start-up, before serving; returns how many.
int recoverInterruptedBuilds(Store& store, BuildStore& builds, NotificationStore& notes,
                             int64_t now);

inline constexpr const char* kServerStoppedTrace = "The local API stopped while this build ran";
inline constexpr const char* kServerStoppedNotice =
    "The local API stopped during {phase}; the partial work is kept.";

// Every operation under /builds/ (the event stream aside).
void registerBuildRoutes(RouteTable<User>& table, BuildStore& builds, BuildHost& host);

}  // namespace lumenary::server
