#include "lifecycle/app_lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app_version.h"
#include "build_settings.h"
#include "file_io.h"
#include "file_util.h"
#include "relaunch.h"
#include "shell_commands.h"
#include "url_opener.h"
#include "url_scope.h"

namespace lumenary {

AppLifecycle::AppLifecycle(WindowSystem& windows, StartupConfig config,
                           UpdaterConfig updater_config, LifecycleHooks hooks)
    : windows_(windows),
      config_(std::move(config)),
      updater_config_(std::move(updater_config)),
      hooks_(std::move(hooks)) {
  if (!hooks_.start_instance) hooks_.start_instance = start_relaunched;
  if (!hooks_.test_note) {
    hooks_.test_note = [](const std::string& text) {
      std::fprintf(stderr, "lumenary-test: %s\n", text.c_str());
      std::fflush(stderr);
    };
  }
}

AppLifecycle::~AppLifecycle() = default;

int AppLifecycle::run() {
  main_loop_ = new MainLoopDispatcher([windows = &windows_] { windows->wake(); });
  stop_ = new StopSignal();
  commands_ = std::make_unique<CommandDispatcher>(
      shell_command_table(ShellEnvironment{config_.executable_dir, stop_}));
  command_worker_ = std::make_unique<SerialWorker>();
  http_client_ = std::make_unique<HttpClient>();
  http_ = new HttpExchanges(*http_client_, *main_loop_, config_.hosted_api_origin,
                            config_.local_api_port);
  updater_ = std::make_unique<UpdaterBridge>(
      *main_loop_, *http_client_, updater_config_, stop_,
      [this](const std::string& event, const nlohmann::json& payload) {
        emit_ui_event(event, payload);
      });
  router_ = std::make_unique<BridgeRouter>(*main_loop_, *command_worker_, *commands_, *http_,
                                           bridge_services());

  const int status = windows_.run(*this);

  note("loop ended");
  shut_down();
  note("shut down");
  return requested_exit_code_ >= 0 ? requested_exit_code_ : status;
}

// From here on nothing may reach the page: the dispatcher closes first, so a
// worker finishing below has its reply dropped, never run on its own thread.
void AppLifecycle::shut_down() {
  main_loop_->close();
  stop_->raise();  // ends the sign-in wait (frees its port) and a running sidecar
  http_->abort_all();
  command_worker_.reset();  // joins; the running command honours the stop signal
  updater_.reset();         // joins; a running download ends on the stop signal
  http_client_.reset();     // cancels what is left and joins its thread
  windows_.release();
}

void AppLifecycle::activate() {
  if (closing_) {
    // A new launch reached this instance while it finishes closing: hand it
    // to a fresh process that starts once this one has ended.
    if (!handed_over_ && !config_.relaunch_target.empty()) {
      handed_over_ = !hooks_.start_instance(config_.relaunch_target, {}).has_value();
    }
    return;
  }
  if (windows_.has_main_window()) {
    windows_.focus_main_window();
    return;
  }
  windows_.open_main_window(config_.start_url);
}

void AppLifecycle::request_close() {
  if (closing_) return;
  closing_ = true;
  note("closing");
  // The page hears it first; then every window disappears at once.
  emit_ui_event("window:close-requested");
  windows_.hide_all_windows();
  windows_.start_timer(kCloseGrace, [this] { finish_close("close grace period over"); });
}

// Ends the application once the page finished its clean-up or the grace
// period is over, whichever comes first.
void AppLifecycle::finish_close(const char* reason) {
  if (!closing_ || close_finished_) return;
  close_finished_ = true;
  note(reason);
  windows_.quit();
}

std::optional<std::string> AppLifecycle::relaunch() {
  if (config_.relaunch_target.empty()) return std::string("the installed executable is unknown");
  if (auto failure = hooks_.start_instance(config_.relaunch_target, config_.arguments)) {
    return failure;
  }
  // The new process is running and waits for this one: end after the reply.
  main_loop_->post([this] { request_close(); });
  return std::nullopt;
}

void AppLifecycle::main_page_loaded(const std::string& url, bool failed) {
  if (!failed && !start_confirmed_) {
    // This version starts: the one kept in case it did not can go.
    start_confirmed_ = true;
    updater_->started_successfully();
  }
  if (!config_.test_mode) return;
  note("load-finished " + url);
  if (!config_.test_script.empty()) {
    windows_.evaluate_script(config_.test_script, "lumenary-test.js");
  }
}

void AppLifecycle::page_process_ended(int reason) {
  if (!config_.test_mode) return;
  // A crashed web process leaves the window up: a test run must not wait on it.
  note("web process terminated (" + std::to_string(reason) + ")");
  std::fflush(nullptr);
  std::_Exit(3);
}

void AppLifecycle::emit_ui_event(std::string_view event, const nlohmann::json& payload) {
  windows_.evaluate_script("window.__LUMENARY_EMIT__ && window.__LUMENARY_EMIT__(" +
                               nlohmann::json(std::string(event)).dump() + ", " + payload.dump() +
                               ");",
                           "");
}

void AppLifecycle::note(const std::string& text) {
  if (config_.test_mode) hooks_.test_note(text);
}

BridgeServices AppLifecycle::bridge_services() {
  BridgeServices services;
  services.product_name = std::string(build_settings::kProductName);
  services.version = std::string(app_version());
  services.toggle_maximize = [this] { windows_.toggle_maximize(); };
  services.relaunch = [this] { return relaunch(); };
  services.exit = [this](int code) {
    requested_exit_code_ = code;
    windows_.quit();
  };
  services.close_settled = [this] { finish_close("close settled by the page"); };
  services.open_url = [](std::string_view url) { return open_url(url); };
  services.reveal_item = [](std::string_view path) { return reveal_item(path); };
  services.check_update = [this](std::function<void(const std::string&)> reply) {
    updater_->check(std::move(reply));
  };
  services.install_update = [this](const std::string& version, const std::string& channel,
                                   std::function<void(const std::string&)> reply) {
    updater_->download_and_install(version, channel, std::move(reply));
  };
  return services;
}

int run_application(
    int argc, char** argv,
    const std::function<std::unique_ptr<WindowSystem>(const StartupConfig&)>& make_windows) {
  // A relaunched instance starts once the one that started it has ended.
  wait_for_previous_instance();
  std::optional<std::filesystem::path> executable;
  if (auto found = running_executable(); auto* path = std::get_if<std::filesystem::path>(&found)) {
    executable = *path;
  }
  BuildDefaults build;
  build.dev_build = build_settings::kDevBuild;
  build.dev_server_url = std::string(build_settings::kDevServerUrl);
  build.hosted_api_origin = std::string(build_settings::kHostedApiOrigin);
  build.local_api_port = kLocalApiPort;
  auto read = read_startup_config(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                                  process_environment, executable, build);
  if (auto* failure = std::get_if<std::string>(&read)) {
    std::fprintf(stderr, "lumenary: %s\n", failure->c_str());
    return 2;
  }
  const StartupConfig& config = std::get<StartupConfig>(read);
  // Credential temporaries of writers that were killed mid-write.
  if (auto home = system_home_directory()) remove_stale_temporaries(*home / ".lumenary");

  std::unique_ptr<WindowSystem> windows = make_windows(config);
  AppLifecycle app(*windows, config, updater_config_from_environment());
  return app.run();
}

}  // namespace lumenary
