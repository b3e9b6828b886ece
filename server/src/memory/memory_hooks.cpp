/*
 * Keeps a list of callbacks and runs a snapshot of it for each change, so a hook added during
 * notify() is first called by the next one.
 */
#include "memory/memory_hooks.h"

#include <exception>

#include "base/log.h"

namespace lumenary::server {

void MemoryHooks::add(MemoryChangedHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void MemoryHooks::notify(const std::string& user_id) const {
  std::vector<MemoryChangedHook> hooks;
  {
    // Copied so a hook may add another hook without deadlocking.
    std::lock_guard<std::mutex> lock(mutex_);
    hooks = hooks_;
  }
  // No lock is held here, so a slow hook does not block add().
  for (const MemoryChangedHook& hook : hooks) {
    try {
      hook(user_id);
    } catch (const std::exception& e) {
      logLine(LogLevel::kError, std::string("memory hook failed: ") + e.what());
    }
  }
}

}  // namespace lumenary::server
