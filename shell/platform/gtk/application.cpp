// GTK 4 + WebKitGTK 6.0 backend of the desktop shell: the window system the
// application's lifecycle (src/lifecycle/) runs on — the GtkApplication and its
// loop, the main window with its web view, the document window — and the
// bridge transport (script messages in, JavaScript evaluation out). Bridge
// messages are routed by src/bridge_router.h; every reply and every piece of
// work from another thread reaches WebKit through the main-loop dispatcher,
// which drops work once the loop has ended.
#include <cstdio>
#include <memory>
#include <string>

#include "../../src/lifecycle/app_lifecycle.h"
#include "../../src/navigation.h"
#include "../../src/run.h"
#include "../../src/url_opener.h"
#include "bridge_script.h"
#include "build_settings.h"
#include "gtk_shell.h"
#include "services.h"

namespace lumenary::gtk {

namespace {

namespace settings = lumenary::build_settings;
using nlohmann::json;

constexpr const char* kBridgeHandler = "lumenary";

gboolean run_main_loop_work(gpointer) {
  shell_state().main_loop->run_pending();
  return G_SOURCE_REMOVE;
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
  state.app->router().handle(body, respond);
  return TRUE;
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

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  load_failed = true;
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) load_failed = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  shell_state().app->main_page_loaded(uri != nullptr ? uri : "", load_failed);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  shell_state().app->page_process_ended(static_cast<int>(reason));
}

gboolean on_close_request(GtkWindow*, gpointer) {
  // The window disappears at once (hidden, so the page can still finish).
  shell_state().app->request_close();
  return TRUE;
}

WebKitWebView* create_web_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const StartupConfig& config = shell_state().app->config();
  if (!config.test_api_origin.empty()) {
    // The origin was checked to be exactly http://127.0.0.1:PORT, so it needs no quoting.
    const std::string assignment =
        "window.__LUMENARY_TEST_API_ORIGIN__ = \"" + config.test_api_origin + "\";";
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
  if (config.test_mode) {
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

void on_activate(GApplication*, gpointer) { shell_state().app->activate(); }

void open_main_window(const std::string& start_url) {
  ShellState& state = shell_state();
  GtkWidget* window = gtk_application_window_new(state.application);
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
  webkit_web_view_load_uri(view, start_url.c_str());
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

void open_document_window(const std::string& url) {
  ShellState& state = shell_state();
  if (state.app == nullptr || state.app->closing()) return;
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

// The GtkApplication as the lifecycle's window system.
class GtkWindowSystem final : public WindowSystem {
 public:
  GtkWindowSystem(int argc, char** argv, bool test_mode)
      : argc_(argc), argv_(argv), test_mode_(test_mode) {}

  int run(AppLifecycle& app) override {
    ShellState& state = shell_state();
    state.app = &app;
    state.main_loop = &app.main_loop();
    state.http = &app.http();
    state.app_origin = app.config().app_origin;
    const std::string identifier(build_settings::kIdentifier);
    // Test runs start many instances at once on one session bus.
    const GApplicationFlags flags =
        test_mode_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    state.application = gtk_application_new(identifier.c_str(), flags);
    g_signal_connect(state.application, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(state.application, "activate", G_CALLBACK(on_activate), nullptr);
    return g_application_run(G_APPLICATION(state.application), argc_, argv_);
  }

  void quit() override { g_application_quit(G_APPLICATION(shell_state().application)); }

  void wake() override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_loop_work, nullptr, nullptr);
  }

  // The lifecycle stays reachable until here: destroying the windows may
  // still emit their signals.
  void release() override {
    ShellState& state = shell_state();
    if (state.application != nullptr) g_object_unref(state.application);
    state.application = nullptr;
    state.app = nullptr;
  }

  bool has_main_window() const override { return shell_state().main_window != nullptr; }

  void open_main_window(const std::string& start_url) override { gtk::open_main_window(start_url); }

  void focus_main_window() override { gtk::focus_main_window(); }

  void hide_all_windows() override {
    for (GList* window = gtk_application_get_windows(shell_state().application); window != nullptr;
         window = window->next) {
      gtk_widget_set_visible(GTK_WIDGET(window->data), FALSE);
    }
  }

  void toggle_maximize() override {
    GtkWindow* window = shell_state().main_window;
    if (window == nullptr) return;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }

  void evaluate_script(const std::string& script, const std::string& source_name) override {
    WebKitWebView* view = shell_state().web_view;
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr,
                                        source_name.empty() ? nullptr : source_name.c_str(),
                                        nullptr, nullptr, nullptr);
  }

  void start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fire)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  int argc_;
  char** argv_;
  bool test_mode_;
};

}  // namespace lumenary::gtk

namespace lumenary {

int run(int argc, char** argv) {
  return run_application(argc, argv, [argc, argv](const StartupConfig& config) {
    return std::make_unique<gtk::GtkWindowSystem>(argc, argv, config.test_mode);
  });
}

}  // namespace lumenary
