/*
 * Serves a build's thread and interrupt requests and turns builds that end into notifications. A
 * request passes from the mounted handler to buildRoute, which checks the operation, then
 * ownership, then acts: thread reads stored events, while interrupt goes to the BuildHost.
 * Recovery works on the stores alone, without a host, driving a BuildMachine to end each leftover
 * build and saving the result before its notice.
 */
#include "builds/build_api.h"

#include <nlohmann/json.hpp>

#include "builds/build_plan.h"
#include "http/json_response.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr double kMemoryCallCost = 0.0004;

Response reply(int status, const json& body) {
  return Response{status, "application/json", {}, body.dump()};
}

// A build the user may see; nothing for unknown ids and other users' builds.
std::optional<BuildRecord> ownBuild(BuildStore& builds, const User& user, const std::string& id) {
  auto build = builds.byId(id);
  if (!build || build->user_id != user.id) return std::nullopt;
  return build;
}

}  // namespace

// The seed entry takes seq 0 and stands ahead of the stored events. Only traces become entries;
// other records are skipped. One memory trace among them gives calls 1 and costUsd 0.0004.
json buildThreadJson(const BuildRecord& build, const std::vector<StoredBuildEvent>& events) {
  json entries = json::array();
  entries.push_back(
      {{"seq", 0}, {"type", "seed"}, {"actor", "user"}, {"content", build.seeded_intent}});
  int64_t memory_calls = 0;
  for (const StoredBuildEvent& stored : events) {
    if (stored.type != "trace") continue;
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object, so a bad record is skipped and the rest of the thread is still returned.
    json record = json::parse(stored.record, nullptr, false);
    if (!record.is_object() || !record["event"].is_object()) continue;
    const json& event = record["event"];
    const std::string kind = event.value("kind", std::string("message"));
    if (kind == "memory") ++memory_calls;
    std::string content = event.value("title", std::string());
    if (const std::string body = event.value("body", std::string()); !body.empty()) {
      content += ": " + body;
    }
    entries.push_back({{"seq", stored.seq},
                       {"type", kind},
                       {"actor", event.value("actor", std::string("system"))},
                       {"content", content}});
  }
  return json{{"thread", {{"seededIntent", build.seeded_intent}, {"events", entries}}},
              {"usageSummary",
               {{"calls", memory_calls},
                {"costUsd", static_cast<double>(memory_calls) * kMemoryCallCost}}}};
}

Response buildRoute(BuildStore& builds, BuildHost& host, const User& user, const Request& request,
                    const Segments& segments) {
  if (segments.size() != 3) {
    return errorResponse(404, "No such operation: " + request.method + " " + request.path,
                         "NOT_FOUND");
  }
  const std::string& id = segments[1];
  const std::string& action = segments[2];
  const bool known = (action == "thread" && request.method == "GET") ||
                     (action == "interrupt" && request.method == "POST");
  if (!known) {
    return errorResponse(404, "No such operation: " + request.method + " " + request.path,
                         "NOT_FOUND");
  }
  auto build = ownBuild(builds, user, id);
  if (!build) return errorResponse(404, "Build not found", "BUILD_NOT_FOUND");
  if (action == "thread") return reply(200, buildThreadJson(*build, builds.eventsAfter(id, 0)));
  // The stored status is tested first, then the host: interrupt returns false for a build that it
  // is not playing, and both cases answer 409.
  if (isTerminalBuildStatus(build->status) || !host.interrupt(id)) {
    return errorResponse(409, "This build has already ended", "BUILD_ENDED");
  }
  return reply(200, json{{"ok", true},
                         {"note",
                          "Interrupt sent: the worker stopped and its partial work is "
                          "kept."}});
}

NotificationRecord recordBuildNotice(Store& store, NotificationStore& notes,
                                     const BuildRecord& build, const BuildNotice& notice,
                                     int64_t now) {
  NotificationRecord record;
  record.user_id = build.user_id;
  record.kind = notice.kind;
  record.title = notice.title;
  record.body = notice.body;
  record.build_id = build.id;
  record.created_at = now;
  // A missing conversation, or one owned by someone else, leaves chat_thread_id unset; the
  // notification is stored all the same.
  if (build.chat_thread_id) {
    auto thread = store.threadById(*build.chat_thread_id);
    if (thread && thread->user_id == build.user_id) record.chat_thread_id = build.chat_thread_id;
  }
  return notes.create(std::move(record));
}

int recoverInterruptedBuilds(Store& store, BuildStore& builds, NotificationStore& notes,
                             int64_t now) {
  int count = 0;
  for (BuildRecord build : builds.running()) {
    // nextSeq continues the numbering of the events already stored, so the closing trace and
    // status follow them.
    BuildMachine machine(build, builds.nextSeq(build.id));
    auto events = machine.stall(kServerStoppedTrace, kServerStoppedNotice, now);
    // stall returns no events for a build that is already terminal; such a build is neither saved
    // nor counted.
    if (events.empty() || !machine.notice()) continue;
    builds.save(build, events);
    recordBuildNotice(store, notes, build, *machine.notice(), now);
    ++count;
  }
  return count;
}

// The handler captures builds and host by reference, so both must outlive the table.
void registerBuildRoutes(RouteTable<User>& table, BuildStore& builds, BuildHost& host) {
  table.mount("builds",
              [&builds, &host](const User& user, const Request& request, const Segments& segments) {
                return buildRoute(builds, host, user, request, segments);
              });
}

}  // namespace lumenary::server
