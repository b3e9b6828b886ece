// What the handlers need from whoever executes runs: start a durable run whose
// first event is already committed, start a transient (anonymous) run kept
// only in memory, and cancel a live run before its conversation is deleted.
#pragma once

#include <string>

#include "runs/offline_model.h"
#include "storage/store.h"

namespace lumenary::server {

class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual void startDurable(const RunRecord& run, Script script) = 0;
  // Returns the id under which the transient run's events can be followed.
  virtual std::string startTransient(const std::string& thread_id, const std::string& model,
                                     Script script) = 0;
  virtual bool transientLive(const std::string& thread_id) = 0;
  virtual void cancelRun(const std::string& run_id) = 0;
};

}  // namespace lumenary::server
