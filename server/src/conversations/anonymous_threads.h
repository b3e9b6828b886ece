// Anonymous conversations: never stored, kept in memory until they are
// deleted, their user's account is deleted, or the server restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace lumenary::server {

class AnonymousThreads {
 public:
  bool ownedBy(const std::string& thread_id, const std::string& user_id) const {
    auto owner = owners_.find(thread_id);
    return owner != owners_.end() && owner->second == user_id;
  }
  void add(const std::string& thread_id, const std::string& user_id) {
    owners_[thread_id] = user_id;
  }
  // The next turn's number in the conversation, from 1.
  int64_t nextTurn(const std::string& thread_id) { return ++turns_[thread_id]; }
  void forget(const std::string& thread_id) {
    owners_.erase(thread_id);
    turns_.erase(thread_id);
  }
  void forgetUser(const std::string& user_id) {
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (it->second == user_id) {
        turns_.erase(it->first);
        it = owners_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::map<std::string, std::string> owners_;  // thread id → user id
  std::map<std::string, int64_t> turns_;
};

}  // namespace lumenary::server
