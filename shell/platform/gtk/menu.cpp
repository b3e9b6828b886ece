// Application menu on GTK: a GMenu menu bar built from build_app_menu, one
// application action per item, accelerators translated from the neutral form
// ("CmdOrCtrl+," is Control+comma here). The two forwarded items bring the main
// window forward and send their UI event to the page. Main thread only.
#include <string>

#include "../../src/app_menu.h"
#include "../../src/app_version.h"
#include "build_settings.h"
#include "gtk_shell.h"

namespace lumenary::gtk {

namespace {

namespace settings = lumenary::build_settings;

// Strips a leading "CmdOrCtrl+" (10 characters) into "<Control>", then adjusts what is left:
// "CmdOrCtrl+Q" gives "<Control>q" and "CmdOrCtrl+," gives "<Control>comma". A longer key name
// such as "F11" passes through unchanged, and an empty string stays empty, which install_app_menu
// takes as no accelerator.
std::string gtk_accelerator(const std::string& neutral) {
  if (neutral.empty()) return {};
  std::string key = neutral;
  std::string modifiers;
  if (key.rfind("CmdOrCtrl+", 0) == 0) {
    modifiers = "<Control>";
    key = key.substr(10);
  }
  if (key == ",") key = "comma";
  if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
  return modifiers + key;
}

// Does nothing while there is no web view, so the editing items can be activated at any time.
void run_editing_command(const char* command) {
  if (WebKitWebView* view = shell_state().web_view) {
    webkit_web_view_execute_editing_command(view, command);
  }
}

void show_about() {
  const std::string name(settings::kProductName);
  const std::string version(app_version());
  // The trailing nullptr ends the list of property names and values. The title's temporary string
  // lives until the call returns.
  gtk_show_about_dialog(shell_state().main_window, "program-name", name.c_str(), "version",
                        version.c_str(), "title", ("About " + name).c_str(), nullptr);
}

// One handler serves every item: the action's name is the bare item id, without the "app." prefix
// used in the menu model. Forwarded items are settled first and return early; an id that matches
// no branch does nothing.
void on_menu_action(GSimpleAction* action, GVariant*, gpointer) {
  const std::string id = g_action_get_name(G_ACTION(action));
  if (auto event = menu_event_for(id)) {
    focus_main_window();
    emit_ui_event(*event);
    return;
  }
  ShellState& state = shell_state();
  GtkWindow* window = state.main_window;
  if (id == kMenuAbout) {
    show_about();
  } else if (id == kMenuQuit) {
    // Like closing the window: the page gets its bounded moment to clean up.
    begin_close();
  } else if (id == kMenuCloseWindow) {
    // Goes through the window's close-request signal, as its close button does, rather than
    // destroying the window directly.
    if (window) gtk_window_close(window);
  } else if (id == kMenuFullScreen) {
    if (window) {
      // Asks the window for its current state instead of keeping a flag, so the toggle stays right
      // when the state was changed outside this menu.
      if (gtk_window_is_fullscreen(window)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
    }
  } else if (id == kMenuMinimize) {
    if (window) gtk_window_minimize(window);
  } else if (id == kMenuZoom) {
    if (window) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
  } else if (id == kMenuUndo) {
    run_editing_command(WEBKIT_EDITING_COMMAND_UNDO);
  } else if (id == kMenuRedo) {
    run_editing_command(WEBKIT_EDITING_COMMAND_REDO);
  } else if (id == kMenuCut) {
    run_editing_command(WEBKIT_EDITING_COMMAND_CUT);
  } else if (id == kMenuCopy) {
    run_editing_command(WEBKIT_EDITING_COMMAND_COPY);
  } else if (id == kMenuPaste) {
    run_editing_command(WEBKIT_EDITING_COMMAND_PASTE);
  } else if (id == kMenuSelectAll) {
    run_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }
}

}  // namespace

void install_app_menu(GtkApplication* application) {
  GMenu* bar = g_menu_new();
  for (const Submenu& submenu : build_app_menu(settings::kProductName)) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    // Ends the current section and starts a new one; captured by reference, so it replaces the
    // loop's own pointer. Empty sections are dropped: for A, separator, separator, B the menu gets
    // just [A] and [B].
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const MenuItem& item : submenu.items) {
      if (item.id.empty()) {  // separators are section breaks in GMenu
        close_section();
        continue;
      }
      const std::string action_name = "app." + item.id;
      g_menu_append(section, item.label.c_str(), action_name.c_str());
      // An id that appears more than once shares one action, so its handler is connected only
      // once.
      if (g_action_map_lookup_action(G_ACTION_MAP(application), item.id.c_str()) == nullptr) {
        GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_menu_action), nullptr);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
        g_object_unref(action);
      }
      const std::string accelerator = gtk_accelerator(item.accelerator);
      if (!accelerator.empty()) {
        const char* accelerators[] = {accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(application, action_name.c_str(), accelerators);
      }
    }
    // The last items have no separator after them, so their section is added here. The call leaves
    // a fresh empty section behind, which the next line releases.
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(application, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

}  // namespace lumenary::gtk
