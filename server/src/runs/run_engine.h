// Plays out runs on the server's I/O thread: one coroutine per live run, each
// event committed to the store (or, for anonymous turns, to memory) before
// waiting followers are woken. Followers read the log from any sequence
// number and park on a timer that a new event cancels. Single-threaded.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "runs/run_host.h"
#include "storage/store.h"

namespace lumenary::server {

class RunEngine : public RunHost {
 public:
  RunEngine(net::io_context& io, Store& store, Clock clock);

  void startDurable(const RunRecord& run, Script script) override;
  std::string startTransient(const std::string& thread_id, const std::string& model,
                             Script script) override;
  bool transientLive(const std::string& thread_id) override;
  void cancelRun(const std::string& run_id) override;

  // Ends every live run as failed with "process_interrupted" (shutdown).
  void interruptAll();

  struct Snapshot {
    bool exists = false;
    bool finished = false;  // terminal state committed
    std::vector<EventRecord> events;
  };
  Snapshot read(const std::string& run_id, int64_t after_seq);
  void addWaiter(const std::string& run_id, net::steady_timer* timer);
  void removeWaiter(const std::string& run_id, net::steady_timer* timer);
  // Drops a finished transient run's memory once its follower is done.
  void releaseTransient(const std::string& run_id);

 private:
  struct LiveRun {
    bool durable = true;
    bool stopped = false;
    std::string thread_id;
    std::string state = "queued";
    std::unique_ptr<net::steady_timer> timer;
    Metering metering;
  };
  struct TransientLog {
    std::string thread_id;
    std::vector<EventRecord> events;
    bool finished = false;
  };

  net::awaitable<void> execute(std::string run_id, std::string thread_id, std::string model,
                               Script script);
  bool commit(const std::string& run_id, const std::string& type, const nlohmann::json& data,
              std::optional<std::string> new_state = std::nullopt,
              std::optional<UsageTotals> usage = std::nullopt,
              std::optional<std::string> error_text = std::nullopt);
  bool changeState(const std::string& run_id, const std::string& to, const std::string& reason,
                   std::optional<UsageTotals> usage = std::nullopt,
                   std::optional<std::string> error_text = std::nullopt);
  void notify(const std::string& run_id);
  net::awaitable<bool> playLive(const std::string& run_id, std::shared_ptr<LiveRun> run,
                                Script& script);
  void meter(const std::string& run_id, const LiveRun& run, const nlohmann::json& step_usage);

  net::io_context& io_;
  Store& store_;
  Clock clock_;
  std::map<std::string, std::shared_ptr<LiveRun>> live_;
  std::map<std::string, TransientLog> transient_;
  std::map<std::string, std::set<net::steady_timer*>> waiters_;
};

}  // namespace lumenary::server
