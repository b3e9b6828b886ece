// Plays builds on the server's I/O thread: one coroutine per running build
// walks its plan one step per `step_ms`, each step committed to the store
// before stream readers are woken. A worker that runs out of steps without
// an outcome has stopped making progress: after `kStallAfterSteps` quiet
// steps the watchdog ends it "stalled". Builds do not depend on any client:
// they go on when every reader has left. When a build ends its owner's
// notification is stored and `on_notification` is told the user.
// Single-threaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "builds/build_api.h"
#include "builds/build_plan.h"
#include "builds/build_store.h"
#include "notifications/notification_store.h"
#include "storage/store.h"

namespace lumenary::server {

class BuildEngine : public BuildHost {
 public:
  static constexpr int kStallAfterSteps = 6;

  BuildEngine(net::io_context& io, Store& store, BuildStore& builds, NotificationStore& notes,
              Clock clock, int step_ms, std::function<void(const std::string&)> on_notification);

  void launch(const BuildLaunch& launch, const std::string& user_id,
              const std::optional<std::string>& thread_id);
  bool interrupt(const std::string& build_id) override;
  // Ends every running build as stalled (the server is stopping).
  void stallAll();

  // Stream readers park a timer here; a committed record cancels it.
  void addWaiter(const std::string& build_id, net::steady_timer* timer);
  void removeWaiter(const std::string& build_id, net::steady_timer* timer);

 private:
  struct Live {
    BuildRecord build;
    std::unique_ptr<net::steady_timer> timer;
    bool stopped = false;
  };

  net::awaitable<void> play(std::string build_id, std::vector<BuildStep> plan);
  // Waits `ms`, or less when the build is stopped (its timer is cancelled).
  net::awaitable<void> pause(Live& live, int ms);
  // Saves the machine's records and, when the build ended, its notification.
  void commit(Live& live, const std::vector<BuildEvent>& events, const BuildMachine& machine);
  void stallLive(const std::string& build_id, const std::string& trace_title,
                 const std::string& notice_body);
  void wake(const std::string& build_id);

  net::io_context& io_;
  Store& store_;
  BuildStore& builds_;
  NotificationStore& notes_;
  Clock clock_;
  int step_ms_;
  std::function<void(const std::string&)> on_notification_;
  std::map<std::string, std::shared_ptr<Live>> live_;
  std::map<std::string, std::set<net::steady_timer*>> waiters_;
};

}  // namespace lumenary::server
