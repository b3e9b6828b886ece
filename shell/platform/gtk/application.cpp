// GTK 4 + WebKitGTK 6.0 backend of the desktop shell: application start-up,
// the main window with its web view, and the bridge transport (script messages
// in, JavaScript evaluation out). Shell commands run on the serial command
// worker; their replies are posted back to the main loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../src/run.h"
#include "../../src/shell_commands.h"
#include "bridge_script.h"
#include "build_settings.h"
#include "gtk_shell.h"
#include "services.h"

namespace lumenary::gtk {

namespace {

namespace settings = lumenary::build_settings;
using nlohmann::json;

constexpr const char* kBridgeHandler = "lumenary";

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string answer;
};

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Must run on the main thread; consumes `pending`.
gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(pending->context, pending->answer.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

PendingReply* hold_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                   {}};
  return pending;
}

void relaunch() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return;
  path[length] = '\0';
  char* arguments[] = {path, nullptr};
  execv(path, arguments);
}

void run_bridge_method(const std::string& method, const json& params, const BridgeReply& reply) {
  ShellState& state = shell_state();
  if (method == "invoke") {
    // Serialised to the command worker; the reply comes back on the main loop.
    const std::string name = params.value("name", "");
    const std::string arguments = dump(params.contains("args") ? params["args"] : json::object());
    state.command_worker->submit([name, arguments, reply] {
      auto outcome = shell_state().dispatcher->dispatch(name, arguments);
      reply(json::parse(outcome.to_reply_json()));
    });
    return;
  }
  if (method == "app.getVersion") return reply({{"ok", true}, {"value", settings::kVersion}});
  if (method == "app.getName") return reply({{"ok", true}, {"value", settings::kProductName}});
  if (method == "process.exit") {
    int code = std::atoi(params.value("code", "0").c_str());
    reply({{"ok", true}, {"value", nullptr}});
    std::fflush(nullptr);
    std::exit(code);
  }
  if (method == "process.relaunch") {
    reply({{"ok", true}, {"value", nullptr}});
    relaunch();
    return;
  }
  if (method == "window.toggleMaximize") {
    if (state.main_window != nullptr) {
      if (gtk_window_is_maximized(state.main_window)) {
        gtk_window_unmaximize(state.main_window);
      } else {
        gtk_window_maximize(state.main_window);
      }
    }
    return reply({{"ok", true}, {"value", nullptr}});
  }
  if (method == "window.startDragging") {
    // The standard window frame carries the move handle on Linux.
    return reply({{"ok", true}, {"value", nullptr}});
  }
  if (handle_service_method(method, params, reply)) return;
  reply({{"ok", false}, {"error", "Unknown bridge method: " + method}});
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
  PendingReply* pending = hold_reply(reply, message);
  // The reply may be called from the command worker: always hop to the main loop.
  auto respond = [pending](const json& answer) {
    pending->answer = dump(answer);
    g_main_context_invoke(nullptr, deliver_reply, pending);
  };
  if (!jsc_value_is_string(message)) {
    respond({{"ok", false}, {"error", "Malformed bridge message"}});
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  json request = json::parse(text, nullptr, false);
  g_free(text);
  if (request.is_discarded() || !request.is_object() || !request.contains("method") ||
      !request["method"].is_string()) {
    respond({{"ok", false}, {"error", "Malformed bridge message"}});
    return TRUE;
  }
  const json params = request.contains("params") && request["params"].is_object()
                          ? request["params"]
                          : json::object();
  run_bridge_method(request["method"].get<std::string>(), params, respond);
  return TRUE;
}

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string target(uri);
  if (target.rfind(std::string(kAppScheme) + "://", 0) == 0) return true;
  if (settings::kDevBuild) {
    const std::string& start = shell_state().start_url;
    return target.rfind(start, 0) == 0;
  }
  return target == "about:blank";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      is_own_page(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view never leaves the interface: outside links go to the system browser
  // (when allowed) and the navigation itself is dropped.
  intercept_external_navigation(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !shell_state().test_mode) return;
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
  // The page may start clean-up work; the close is never held back.
  emit_ui_event("window:close-requested");
  return FALSE;
}

WebKitWebView* create_web_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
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
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

void on_startup(GApplication* application, gpointer) {
  register_asset_scheme(webkit_web_context_get_default());
  install_app_menu(GTK_APPLICATION(application));
}

void on_activate(GApplication* application, gpointer) {
  ShellState& state = shell_state();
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

std::filesystem::path executable_directory() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : path.parent_path();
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

void emit_ui_event(std::string_view event) {
  ShellState& state = shell_state();
  if (state.web_view == nullptr) return;
  const std::string script = "window.__LUMENARY_EMIT__ && window.__LUMENARY_EMIT__(" +
                             json(std::string(event)).dump() + ");";
  webkit_web_view_evaluate_javascript(state.web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace lumenary::gtk

namespace lumenary {

int run(int argc, char** argv) {
  using gtk::shell_state;
  gtk::ShellState& state = shell_state();
  const char* test_mode = std::getenv("LUMENARY_TEST_MODE");
  state.test_mode = test_mode != nullptr && std::string(test_mode) == "1";
  state.executable_dir = gtk::executable_directory();
  state.dispatcher = std::make_unique<CommandDispatcher>(
      shell_command_table(ShellEnvironment{state.executable_dir}));
  state.command_worker = std::make_unique<SerialWorker>();
  if (build_settings::kDevBuild) {
    const char* dev_url = std::getenv("LUMENARY_DEV_URL");
    state.start_url = dev_url && *dev_url ? dev_url : std::string(build_settings::kDevServerUrl);
  } else {
    state.start_url = std::string(gtk::kAppScheme) + "://localhost/index.html";
  }

  const std::string identifier(build_settings::kIdentifier);
  GApplicationFlags flags =
      state.test_mode ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* application = gtk_application_new(identifier.c_str(), flags);
  state.application = application;
  g_signal_connect(application, "startup", G_CALLBACK(gtk::on_startup), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(gtk::on_activate), nullptr);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  state.command_worker.reset();
  g_object_unref(application);
  state.application = nullptr;
  return status;
}

}  // namespace lumenary
