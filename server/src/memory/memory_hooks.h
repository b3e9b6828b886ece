// Listeners told when a user's memory changed (an export import or an ingest
// agent sync stored sessions). The rules miner registers here.
//
// Thread-safe: hooks may be added from any thread; notify() runs every hook
// in registration order on the calling thread, which is the memory worker
// thread for imports (never the I/O thread). A hook may do long work there,
// but it must open its own database connection rather than use the I/O
// thread's Store. A hook that throws is logged and the others still run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lumenary::server {

using MemoryChangedHook = std::function<void(const std::string& user_id)>;

class MemoryHooks {
 public:
  void add(MemoryChangedHook hook);
  void notify(const std::string& user_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<MemoryChangedHook> hooks_;
};

}  // namespace lumenary::server
