/*
 * Builds the whole local API out of function-local objects, runs it on one I/O loop and returns
 * the exit code. Start-up problems with randomness, the store, the lock, the keys or the port
 * return 1 before anything is served. Requests then go through the route table to domain handlers,
 * or to stream routes that write their own answer, while worker threads hand results back by
 * posting to the loop. Construction order matters, because later objects are handed references to
 * earlier ones.
 */
#include "app/serve.h"

// clang-format off
#include "base/asio.h"  // first: it must precede every other Boost header
// clang-format on

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "account/account_routes.h"
#include "account/machine_identity.h"
#include "auth/auth.h"
#include "auth/sign_in_routes.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/secret_box.h"
#include "build_settings.h"
#include "builds/build_api.h"
#include "builds/build_engine.h"
#include "builds/build_store.h"
#include "connectors/connectors_api.h"
#include "conversations/anonymous_threads.h"
#include "conversations/conversation_routes.h"
#include "feedback/feedback.h"
#include "http/json_response.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_files.h"
#include "memory/memory_api.h"
#include "memory/memory_service.h"
#include "memory/upload_stream.h"
#include "notifications/notification_api.h"
#include "notifications/notification_store.h"
#include "providers/http_stream.h"
#include "providers/model_keys.h"
#include "providers/model_service.h"
#include "providers/provider_routes.h"
#include "rules/miner.h"
#include "rules/routes.h"
#include "runs/chat_submission.h"
#include "runs/long_streams.h"
#include "runs/run_engine.h"
#include "runs/run_routes.h"
#include "runs/run_streams.h"
#include "storage/store.h"
#include "usage/usage_routes.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// Login name of the process's user from the password database, as in `sam@localhost`. getpwuid
// gives null when the uid has no entry, as can happen in a container; that, or an empty name,
// yields `me@localhost`.
std::string defaultEmail() {
  const char* name = nullptr;
  if (passwd* entry = getpwuid(getuid())) name = entry->pw_name;
  std::string user = name && *name ? name : "me";
  return user + "@localhost";
}

}  // namespace

int runServer(const ServeOptions& options) {
  setLogLevel(options.log_level);
  ::signal(SIGPIPE, SIG_IGN);
  if (!initCrypto()) {
    std::cerr << "lumenary: could not initialise the random number generator\n";
    return 1;
  }
  // Optional so that construction can fail inside the try while the store itself lives until
  // runServer returns.
  std::optional<Store> store;
  try {
    store.emplace(options.data_dir);
  } catch (const DatabaseError& e) {
    std::cerr << "lumenary: " << e.what() << "\n";
    return 1;
  }
  // One server per data directory: a second one would mark the first one's
  // live runs as interrupted and write into the same logs.
  const std::string lock_path = (options.data_dir / "serve.lock").string();
  // The descriptor stays open because the lock lasts only as long as it does; the kernel drops
  // both when the process ends, even after a crash, so a leftover serve.lock file blocks nobody.
  // LOCK_NB makes a second server fail at once instead of waiting.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "lumenary: another `lumenary serve` is already using " << options.data_dir.string()
              << "\n";
    return 1;
  }
  // Stored provider keys must open with this data directory's key file; a
  // wrong file fails here, loudly, instead of sending garbage as a key later.
  std::optional<SecretBox> secrets;
  try {
    secrets.emplace(SecretBox::openOrCreate(options.data_dir));
    ModelKeyStore(store->database(), *secrets).verifyAll();
  } catch (const std::exception& e) {
    std::cerr << "lumenary: " << e.what() << "\n";
    return 1;
  }
  Clock clock = systemNowMs;
  // Has to follow the lock, since a run still live in the store can then only be left over from a
  // stopped server, and to precede the engine that starts new ones.
  const int interrupted = recoverInterruptedRuns(*store, clock);
  if (interrupted > 0) {
    logLine(LogLevel::kInfo, std::to_string(interrupted) + " interrupted run(s) marked failed");
  }
  BuildStore builds(store->database());
  NotificationStore notes(store->database());
  const int stalled = recoverInterruptedBuilds(*store, builds, notes, clock());
  if (stalled > 0) {
    logLine(LogLevel::kInfo, std::to_string(stalled) + " interrupted build(s) marked stalled");
  }

  // The hint of 1 says a single thread runs this loop, so its handlers run one after another.
  net::io_context io{1};
  RouteTable<User>* routes = nullptr;
  StreamRoutes streams;
  const std::string dev_origin = "http://localhost:1420";
  // The handler captures the pointer by reference, so it sees the table assigned later. No request
  // may be dispatched before that assignment; listening is possible already because the loop is
  // not running yet.
  HttpServer server(
      io, [&routes](const Request& request) { return routes->handle(request); }, streams,
      dev_origin);
  if (std::string error; !server.listen(options.port, error)) {
    std::cerr << "lumenary: cannot listen on 127.0.0.1:" << options.port << ": " << error << "\n";
    return 1;
  }
  // The port is asked from the server rather than taken from the options, and the sign-in and
  // connector routes need it, which is why listening comes before the route table.
  const uint16_t port = server.port();

  AuthConfig auth_config;
  // Options count in seconds, the auth service in milliseconds: 900 becomes 900000.
  auth_config.access_ttl_ms = options.access_token_ttl_s * 1000;
  auth_config.refresh_ttl_ms = options.refresh_token_ttl_s * 1000;
  auth_config.api_token_prefix = std::string(build_settings::kApiTokenPrefix);
  AuthService auth(*store, auth_config, clock);
  auto authenticate = [&auth](const Request& request) { return authenticateBearer(auth, request); };
  RunEngine engine(io, *store, clock);
  // Provider calls run on the client's own thread; their results come back here.
  HttpStreamClient provider_client(
      [&io](std::function<void()> work) { net::post(io, std::move(work)); });
  ProviderSettings provider_settings;
  provider_settings.anthropic_base_url = options.anthropic_base_url;
  provider_settings.openai_base_url = options.openai_base_url;
  provider_settings.connect_timeout_ms = options.provider_connect_timeout_ms;
  provider_settings.idle_timeout_ms = options.provider_idle_timeout_ms;
  provider_settings.retry_backoff_ms = options.provider_retry_backoff_ms;
  provider_settings.context_chars = options.context_chars;
  ModelService model_service(provider_settings, store->database(), *secrets, &provider_client,
                             clock);
  model_service.discoverModels("");
  std::optional<MachineIdentity> machine = loadMachineIdentity(options.data_dir);
  if (!machine) {
    logLine(LogLevel::kWarn, "cannot keep an install id in " + options.data_dir.string() +
                                 ": this machine is not listed among the devices");
  }
  // Mining runs on its own thread; its results come back to this I/O loop.
  rules::RuleMiner miner(
      *store, clock, [&io](rules::RuleMiner::Task task) { net::post(io, std::move(task)); },
      options.mining_delay_ms);
  MemoryService memory(options.data_dir, clock);
  // Every import or sync that changes a user's memory starts a mining pass; the
  // hook runs on the memory worker, the miner is driven from this I/O loop.
  memory.hooks().add([&io, mined = miner.hook()](const std::string& user_id) {
    net::post(io, [mined, user_id] { mined(user_id); });
  });
  LongStreams* long_streams = nullptr;
  // The engine needs the streams to announce a stored notification, and the streams need the
  // engine. The callback reads the pointer when called, so the engine can be built first; until
  // the pointer is set, announcements are skipped.
  BuildEngine build_engine(io, *store, builds, notes, clock, options.build_step_ms,
                           [&long_streams](const std::string& user_id) {
                             if (long_streams) long_streams->notificationStored(user_id);
                           });
  LongStreams build_and_notification_streams(auth, builds, build_engine, notes, server.stopping());
  long_streams = &build_and_notification_streams;

  AnonymousThreads anonymous;
  ChatSubmission chat(*store, engine, model_service, anonymous,
                      Pace{options.token_delay_ms, options.approval_wait_ms}, clock);
  chat.setBuildLauncher([&build_engine](const BuildLaunch& launch, const std::string& user_id,
                                        const std::optional<std::string>& thread_id) {
    build_engine.launch(launch, user_id, thread_id);
  });
  RunTurns turns(*store, engine);
  ConnectorsApi connectors(store->database(), *secrets, clock);
  FeedbackStore feedback(store->database());
  AccountRoutes account(*store, engine, machine, clock);

  // The operations that answer whole, by domain.
  RouteTable<User> table(authenticate);
  table.publicRoute("GET", "/health", [](auto&, auto&) {
    return jsonResponse(200, json{{"status", "ok"},
                                  {"service", "lumenary"},
                                  {"version", std::string(build_settings::kVersion)}});
  });
  registerSignInRoutes(table, auth, *store, SignInConfig{port, dev_origin, defaultEmail()}, clock);
  registerProviderRoutes(table, model_service, authenticate);
  registerConnectorRoutes(table, connectors, port);
  registerRunRoutes(table, *store);
  registerConversationRoutes(table, *store, turns, anonymous);
  registerMemoryRoutes(table, *store, memory, clock);
  registerRuleRoutes(table, *store, &miner, clock);
  registerAccountRoutes(table, account, anonymous);
  registerUsageRoutes(table, store->database(), clock);
  registerFeedbackRoutes(table, feedback, options.feedback_enabled, clock);
  registerBuildRoutes(table, builds, build_engine);
  registerNotificationRoutes(table, notes, clock);
  // Reserved for the API although nothing answers there: never an interface page.
  for (const char* reserved : {"chat", "imports", "profile", "keys"}) table.claim(reserved);
  table.fallback([&options](const Request& request, const Segments& segments) {
    return staticFile(options.static_dir, request, segments);
  });
  routes = &table;

  // The operations that write their answer themselves.
  registerUploadStream(streams, memory, authenticate);
  registerRunStreams(streams, engine, chat, *store,
                     RunStreamsConfig{options.heartbeat_ms, authenticate});
  build_and_notification_streams.registerStreams(streams);

  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer stop_timer(io);
  // A cancelled wait arrives with an error and must not start a shutdown. On a signal, runs are
  // interrupted and builds stalled while the loop still turns, so that their last events can go
  // out; only the timer ends the loop.
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    logLine(LogLevel::kInfo, "shutting down");
    server.stop();
    engine.interruptAll();
    build_engine.stallAll();
    // Give open streams a moment to send what was just committed.
    stop_timer.expires_after(std::chrono::milliseconds(150));
    stop_timer.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });

  server.start();
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting for
  // the port line might not see it while the loop runs.
  std::fflush(stdout);
  logLine(LogLevel::kInfo,
          "data in " + options.data_dir.string() +
              (options.static_dir.empty() ? std::string("; no interface to serve")
                                          : "; serving " + options.static_dir.string()));
  // Blocks until the stop timer calls io.stop(). The locals captured by reference above are
  // destroyed only after it returns.
  io.run();
  return 0;
}

}  // namespace lumenary::server
