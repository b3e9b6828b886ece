// The request handlers of the local API. Everything that answers with one
// complete response lives here; the two streamed operations (POST /chat and
// the run replay) are prepared here and streamed by the network layer.
// Single-threaded: called on the server's I/O thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "account/account_routes.h"
#include "account/machine_identity.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "connectors/connectors_api.h"
#include "feedback/feedback.h"
#include "http/http_types.h"
#include "providers/model_service.h"
#include "runs/offline_model.h"
#include "runs/run_host.h"
#include "storage/store.h"

namespace lumenary::server {

namespace rules {
class RuleMiner;
}

struct ApiConfig {
  uint16_t port = 3847;
  std::filesystem::path static_dir;
  Pace pace;
  std::string dev_origin = "http://localhost:1420";
  std::string default_email;               // prefilled on the login page
  std::filesystem::path data_dir;          // holds the secret box's key file
  bool feedback_enabled = true;            // false: POST /feedback answers 503
  std::optional<MachineIdentity> machine;  // this machine, as a device of its users
};

struct ChatAcceptance {
  std::optional<Response> refusal;
  bool durable = false;
  std::string run_id;  // the durable run, or the transient run's follow id
  std::string thread_id;
  std::string idempotency_key;
};

// An export upload that may stream its body: the user and the source, or the
// refusal to answer before reading it.
struct UploadTarget {
  std::optional<Response> refusal;
  std::string user_id;
  std::string source;
};

class MemoryService;

struct ReplayTarget {
  std::optional<Response> refusal;
  RunRecord run;
  int64_t after_seq = 0;
};

// Answers the operations of one domain (the first path segment) for a
// signed-in user; `segments` are the decoded path segments.
using DomainHandler = std::function<Response(const User& user, const Request& request,
                                             const std::vector<std::string>& segments)>;

// Starts the build a reply asked for, for its user and conversation (none
// for an anonymous one); called when the reply reaches its tool call.
using BuildLauncher = std::function<void(const BuildLaunch& launch, const std::string& user_id,
                                         const std::optional<std::string>& thread_id)>;

// The user a request's bearer token belongs to, if any.
std::optional<User> authenticateBearer(AuthService& auth, const Request& request);

class Api {
 public:
  Api(Store& store, AuthService& auth, RunHost& runs, ModelService& models, ApiConfig config,
      Clock clock);

  // Routes every operation under /{first_segment}/… to `handler` after sign-in.
  void mount(const std::string& first_segment, DomainHandler handler);
  void setBuildLauncher(BuildLauncher launcher) { build_launcher_ = std::move(launcher); }

  Response handle(const Request& request);
  ChatAcceptance submitChat(const Request& request);
  ReplayTarget openReplay(const Request& request, const std::string& run_id);
  // POST /ingest/upload, checked from its head alone.
  UploadTarget openUpload(const Request& request);
  // Memory answers digestion progress; without it the profile reads as idle.
  void setMemory(const MemoryService* memory) { memory_ = memory; }

  static Response error(int status, const std::string& message, const std::string& code);

  // The background rule miner; without one, rules are listed but never mined.
  void attachRuleMiner(rules::RuleMiner* miner) { miner_ = miner; }

 private:
  struct Route;
  static const std::vector<Route>& routes();

  std::optional<User> authenticate(const Request& request);
  bool allowedRedirect(const std::string& uri) const;
  // This server's origin as the client reached it (localhost or 127.0.0.1).
  std::string requestOrigin(const Request& request) const;

  Response health();
  Response authorizeUrl(const Request& request);
  Response loginPage(const Request& request);
  Response submitLogin(const Request& request);
  Response exchangeToken(const Request& request);
  Response refreshToken(const Request& request);
  Response me(const User& user);
  Response models(const Request& request);
  Response usage(const User& user, const Request& request);
  Response listRuns(const User& user, const Request& request);
  Response listSessions(const User& user);
  Response sessionHistory(const User& user, const std::string& thread_id);
  Response deleteSession(const User& user, const std::string& thread_id);
  Response sessionUsage(const User& user, const std::string& thread_id);
  Response listTokens(const User& user);
  Response createToken(const User& user, const Request& request);
  Response revokeToken(const User& user, const std::string& id);
  Response preferences(const User& user);
  Response updatePreferences(const User& user, const Request& request);
  Response staticFile(const Request& request);
  Response deleteAccount(const User& user);
  void bindBuildLaunches(Script& script, const std::string& user_id,
                         const std::optional<std::string>& thread_id);

  Store& store_;
  AuthService& auth_;
  RunHost& runs_;
  ModelService& models_;
  ApiConfig config_;
  Clock clock_;
  ConnectorsApi connectors_;
  FeedbackStore feedback_;
  rules::RuleMiner* miner_ = nullptr;
  AccountRoutes account_;
  std::map<std::string, DomainHandler> domains_;
  BuildLauncher build_launcher_;
  // Anonymous conversations: never stored, forgotten on deletion or restart.
  std::map<std::string, std::string> anonymous_threads_;  // thread id → user id
  std::map<std::string, int64_t> anonymous_turns_;
  const MemoryService* memory_ = nullptr;
};

// Marks every run that was live when the server stopped as failed with the
// reason "process_interrupted". Run once at start-up, before serving.
int recoverInterruptedRuns(Store& store, const Clock& clock);

// A conversation's title: the first line of its first message, shortened.
std::string titleFromMessage(const std::string& message);

std::string loginPageHtml(const std::string& request_id, const std::string& email,
                          const std::string& screen_hint, const std::string& error);

}  // namespace lumenary::server
