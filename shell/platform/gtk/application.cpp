// GTK 4 + WebKitGTK 6.0 backend of the desktop shell: application start-up,
// the main window with its web view, the bridge transport (script messages
// in, JavaScript evaluation out) and the application's end. Bridge messages
// are routed by src/bridge_router.h; every reply and every piece of work from
// another thread reaches WebKit through the main-loop dispatcher, which drops
// work once the loop has ended.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../src/app_version.h"
#include "../../src/navigation.h"
#include "../../src/relaunch.h"
#include "../../src/run.h"
#include "../../src/shell_commands.h"
#include "../../src/url_opener.h"
#include "../../src/url_scope.h"
#include "bridge_script.h"
#include "build_settings.h"
#include "file_io.h"
#include "gtk_shell.h"
#include "services.h"

namespace lumenary::gtk {

namespace {

namespace settings = lumenary::build_settings;
using nlohmann::json;

constexpr const char* kBridgeHandler = "lumenary";
// How long the page may keep working after its window closed.
constexpr guint kCloseGraceMilliseconds = 1500;

bool close_finished = false;
int requested_exit_code = -1;

void test_note(const char* text) {
  if (!shell_state().test_mode) return;
  std::fprintf(stderr, "lumenary-test: %s\n", text);
  std::fflush(stderr);
}

gboolean run_main_loop_work(gpointer) {
  shell_state().main_loop->run_pending();
  return G_SOURCE_REMOVE;
}

// Ends the application once the page finished its clean-up or the grace
// period is over, whichever comes first.
void finish_close(const char* reason) {
  ShellState& state = shell_state();
  if (!state.closing || close_finished) return;
  close_finished = true;
  test_note(reason);
  g_application_quit(G_APPLICATION(state.application));
}

void reply_to_page(WebKitScriptMessageReply* reply, JSCContext* context,
                   const std::string& answer) {
  shell_state().main_loop->require_main_thread("a bridge reply");
  JSCValue* value = jsc_value_new_string(context, answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
  ShellState& state = shell_state();
  // Raw references, released by the one reply; a reply dropped after the loop
  // ended leaks them rather than touching WebKit from another thread.
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  auto respond = [held, context](const std::string& answer) {
    reply_to_page(held, context, answer);
  };
  if (!jsc_value_is_string(message)) {
    respond(bridge_failure_reply("Malformed bridge message: not a JSON text"));
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  const std::string body(text);
  g_free(text);
  state.router->handle(body, respond);
  return TRUE;
}

BridgeServices bridge_services() {
  BridgeServices services;
  services.product_name = std::string(settings::kProductName);
  services.version = std::string(app_version());
  services.toggle_maximize = [] {
    GtkWindow* window = shell_state().main_window;
    if (window == nullptr) return;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  };
  services.relaunch = []() -> std::optional<std::string> {
    ShellState& state = shell_state();
    if (state.relaunch_target.empty()) return std::string("the installed executable is unknown");
    if (auto failure = start_relaunched(state.relaunch_target, state.arguments)) return failure;
    // The new process is running and waits for this one: end after the reply.
    state.main_loop->post([] { begin_close(); });
    return std::nullopt;
  };
  services.exit = [](int code) {
    requested_exit_code = code;
    g_application_quit(G_APPLICATION(shell_state().application));
  };
  services.close_settled = [] { finish_close("close settled by the page"); };
  services.open_url = [](std::string_view url) { return open_url(url); };
  services.reveal_item = [](std::string_view path) { return reveal_item(path); };
  services.check_update = [](std::function<void(const std::string&)> reply) {
    shell_state().updater->check(std::move(reply));
  };
  services.install_update = [](const std::string& version, const std::string& channel,
                               std::function<void(const std::string&)> reply) {
    shell_state().updater->download_and_install(version, channel, std::move(reply));
  };
  return services;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  switch (classify_navigation(target, shell_state().app_origin)) {
    case NavigationTarget::kAppPage:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      break;
    case NavigationTarget::kDocumentWindow:
      open_document_window(target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavigationTarget::kOutside:
      break;
  }
  // The view never leaves the interface: outside links go to the system browser
  // (when allowed) and the navigation itself is dropped.
  intercept_external_navigation(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Whether the main view's current load failed; a load that finishes without
// failing is the interface up and running.
bool load_failed = false;
bool start_confirmed = false;

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  load_failed = true;
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) load_failed = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  ShellState& state = shell_state();
  if (!load_failed && !start_confirmed) {
    // This version starts: the one kept in case it did not can go.
    start_confirmed = true;
    state.updater->started_successfully();
  }
  if (!state.test_mode) return;
  std::fprintf(stderr, "lumenary-test: load-finished %s\n", webkit_web_view_get_uri(view));
  if (const char* script = std::getenv("LUMENARY_TEST_SCRIPT"); script && *script) {
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, "lumenary-test.js", nullptr,
                                        nullptr, nullptr);
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  if (!shell_state().test_mode) return;
  std::fprintf(stderr, "lumenary-test: web process terminated (%d)\n", static_cast<int>(reason));
  std::fflush(nullptr);
  std::_Exit(3);
}

gboolean on_close_request(GtkWindow*, gpointer) {
  // The window disappears at once (hidden, so the page can still finish).
  begin_close();
  return TRUE;
}

WebKitWebView* create_web_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!shell_state().test_api_origin.empty()) {
    // The origin was checked to be exactly http://127.0.0.1:PORT, so it needs no quoting.
    const std::string assignment =
        "window.__LUMENARY_TEST_API_ORIGIN__ = \"" + shell_state().test_api_origin + "\";";
    WebKitUserScript* origin_script =
        webkit_user_script_new(assignment.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, origin_script);
    webkit_user_script_unref(origin_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::lumenary",
                   G_CALLBACK(on_script_message), nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, settings::kDevBuild);
  if (shell_state().test_mode) {
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

void on_startup(GApplication* application, gpointer) {
  register_asset_scheme(webkit_web_context_get_default());
  install_app_menu(GTK_APPLICATION(application));
}

void on_activate(GApplication* application, gpointer) {
  ShellState& state = shell_state();
  if (state.closing) {
    // A new launch reached this instance while it finishes closing: hand it
    // to a fresh process that starts once this one has ended.
    static bool handed_over = false;
    if (!handed_over && !state.relaunch_target.empty()) {
      handed_over = !start_relaunched(state.relaunch_target, {}).has_value();
    }
    return;
  }
  if (state.main_window != nullptr) {
    focus_main_window();
    return;
  }
  GtkWidget* window = gtk_application_window_new(GTK_APPLICATION(application));
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), "Lumenary");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 900);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);

  WebKitWebView* view = create_web_view();
  gtk_widget_set_size_request(GTK_WIDGET(view), 400, 600);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  state.main_window = GTK_WINDOW(window);
  state.web_view = view;
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     shell_state().main_window = nullptr;
                     shell_state().web_view = nullptr;
                   }),
                   nullptr);
  install_services(view);
  webkit_web_view_load_uri(view, state.start_url.c_str());
  gtk_window_present(GTK_WINDOW(window));
}

// The document window's view: the interface's static pages only; links out
// of them go to the system browser.
gboolean on_document_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      classify_navigation(target, shell_state().app_origin) == NavigationTarget::kDocumentWindow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    (void)open_url(target);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWindow* document_window = nullptr;
WebKitWebView* document_view = nullptr;

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const auto path_start = url.find('/', scheme_end + 3);
  return url.substr(0, path_start);
}

}  // namespace

ShellState& shell_state() {
  static ShellState state;
  return state;
}

void focus_main_window() {
  ShellState& state = shell_state();
  if (state.main_window == nullptr) return;
  GtkWidget* window = GTK_WIDGET(state.main_window);
  // A window unmapped behind GTK's back (withdrawn or iconified by the window
  // system) still counts as visible to GTK, so showing it alone would not map
  // it again: cycle it through hidden first.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  const bool withdrawn =
      surface != nullptr &&
      (!gdk_surface_get_mapped(surface) ||
       (GDK_IS_TOPLEVEL(surface) &&
        (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0));
  if (gtk_widget_get_visible(window) && withdrawn) {
    gtk_widget_set_visible(window, FALSE);
  }
  gtk_widget_set_visible(window, TRUE);
  gtk_window_present(state.main_window);
}

void begin_close() {
  ShellState& state = shell_state();
  if (state.closing) return;
  state.closing = true;
  test_note("closing");
  // The page hears it first; then every window disappears at once.
  emit_ui_event("window:close-requested");
  for (GList* window = gtk_application_get_windows(state.application); window != nullptr;
       window = window->next) {
    gtk_widget_set_visible(GTK_WIDGET(window->data), FALSE);
  }
  g_timeout_add(
      kCloseGraceMilliseconds,
      +[](gpointer) -> gboolean {
        finish_close("close grace period over");
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void open_document_window(const std::string& url) {
  ShellState& state = shell_state();
  if (state.closing) return;
  if (document_window == nullptr) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_application(GTK_WINDOW(window), state.application);
    gtk_window_set_default_size(GTK_WINDOW(window), 720, 800);
    if (state.main_window != nullptr)
      gtk_window_set_transient_for(GTK_WINDOW(window), state.main_window);
    gtk_window_set_title(GTK_WINDOW(window), std::string(settings::kProductName).c_str());
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_document_policy), nullptr);
    g_signal_connect(view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* source, GParamSpec*, gpointer) {
                       const char* title = webkit_web_view_get_title(source);
                       if (document_window != nullptr && title != nullptr && *title != '\0') {
                         gtk_window_set_title(document_window, title);
                       }
                     }),
                     nullptr);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       document_window = nullptr;
                       document_view = nullptr;
                     }),
                     nullptr);
    document_window = GTK_WINDOW(window);
    document_view = view;
  }
  webkit_web_view_load_uri(document_view, url.c_str());
  gtk_window_present(document_window);
}

void emit_ui_event(std::string_view event, const nlohmann::json& payload) {
  ShellState& state = shell_state();
  if (state.web_view == nullptr) return;
  const std::string script = "window.__LUMENARY_EMIT__ && window.__LUMENARY_EMIT__(" +
                             json(std::string(event)).dump() + ", " + payload.dump() + ");";
  webkit_web_view_evaluate_javascript(state.web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace lumenary::gtk

namespace lumenary {

int run(int argc, char** argv) {
  using gtk::shell_state;
  // A relaunched instance starts once the one that started it has ended.
  wait_for_previous_instance();
  gtk::ShellState& state = shell_state();
  const char* test_mode = std::getenv("LUMENARY_TEST_MODE");
  state.test_mode = test_mode != nullptr && std::string(test_mode) == "1";
  int local_api_port = kLocalApiPort;
  if (const char* origin = std::getenv("LUMENARY_TEST_API_ORIGIN");
      state.test_mode && origin && *origin) {
    auto port = local_api_port_of(origin);
    if (!port) {
      std::fprintf(stderr, "lumenary: LUMENARY_TEST_API_ORIGIN must be http://127.0.0.1:PORT\n");
      return 2;
    }
    local_api_port = *port;
    state.test_api_origin = "http://127.0.0.1:" + std::to_string(*port);
  }
  auto executable = running_executable();
  if (auto* path = std::get_if<std::filesystem::path>(&executable)) {
    state.executable_dir = path->parent_path();
    state.relaunch_target = relaunch_path(*path);
  }
  for (int index = 1; index < argc; ++index) state.arguments.emplace_back(argv[index]);
  // Credential temporaries of writers that were killed mid-write.
  if (auto home = system_home_directory()) remove_stale_temporaries(*home / ".lumenary");

  state.main_loop = new MainLoopDispatcher(
      [] { g_idle_add_full(G_PRIORITY_DEFAULT, gtk::run_main_loop_work, nullptr, nullptr); });
  state.stop = new StopSignal();
  state.dispatcher = std::make_unique<CommandDispatcher>(
      shell_command_table(ShellEnvironment{state.executable_dir, state.stop}));
  state.command_worker = std::make_unique<SerialWorker>();
  state.http_client = std::make_unique<HttpClient>();
  state.http = new HttpExchanges(*state.http_client, *state.main_loop,
                                 std::string(build_settings::kHostedApiOrigin), local_api_port);
  state.updater = std::make_unique<UpdaterBridge>(
      *state.main_loop, *state.http_client, updater_config_from_environment(), state.stop,
      [](const std::string& event, const nlohmann::json& payload) {
        gtk::emit_ui_event(event, payload);
      });
  state.router =
      std::make_unique<BridgeRouter>(*state.main_loop, *state.command_worker, *state.dispatcher,
                                     *state.http, gtk::bridge_services());
  if (build_settings::kDevBuild) {
    const char* dev_url = std::getenv("LUMENARY_DEV_URL");
    state.start_url = dev_url && *dev_url ? dev_url : std::string(build_settings::kDevServerUrl);
    state.app_origin = gtk::origin_of(state.start_url);
  } else {
    state.app_origin = std::string(gtk::kAppScheme) + "://localhost";
    state.start_url = state.app_origin + "/index.html";
  }

  const std::string identifier(build_settings::kIdentifier);
  GApplicationFlags flags =
      state.test_mode ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* application = gtk_application_new(identifier.c_str(), flags);
  state.application = application;
  g_signal_connect(application, "startup", G_CALLBACK(gtk::on_startup), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(gtk::on_activate), nullptr);
  int status = g_application_run(G_APPLICATION(application), argc, argv);

  // The loop has ended: from here on nothing may reach the page.
  gtk::test_note("loop ended");
  state.main_loop->close();
  state.stop->raise();  // ends the sign-in wait (frees its port) and a running sidecar
  state.http->abort_all();
  state.command_worker.reset();  // joins; the running command honours the stop signal
  state.updater.reset();         // joins; a running download ends on the stop signal
  state.http_client.reset();     // cancels what is left and joins its thread
  g_object_unref(application);
  state.application = nullptr;
  gtk::test_note("shut down");
  return gtk::requested_exit_code >= 0 ? gtk::requested_exit_code : status;
}

}  // namespace lumenary
