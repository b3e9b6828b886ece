// The application menu as plain data, turned into the platform's menu bar by
// the backend (shell/platform/*/menu.cpp), and the decision of what a chosen
// item does. Items with an empty id are separators. Built once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenary {

struct MenuItem {
  std::string label;
  std::string id;           // action name; empty for a separator
  std::string accelerator;  // platform-neutral, e.g. "CmdOrCtrl+,"; empty for none
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// Ids of the items the backend itself carries out.
inline constexpr std::string_view kMenuAbout = "about";
inline constexpr std::string_view kMenuQuit = "quit";
inline constexpr std::string_view kMenuCloseWindow = "close-window";
inline constexpr std::string_view kMenuFullScreen = "toggle-fullscreen";
inline constexpr std::string_view kMenuMinimize = "minimize";
inline constexpr std::string_view kMenuZoom = "zoom";
inline constexpr std::string_view kMenuUndo = "undo";
inline constexpr std::string_view kMenuRedo = "redo";
inline constexpr std::string_view kMenuCut = "cut";
inline constexpr std::string_view kMenuCopy = "copy";
inline constexpr std::string_view kMenuPaste = "paste";
inline constexpr std::string_view kMenuSelectAll = "select-all";

// The menu bar of a Linux desktop: the application submenu first (About,
// separator, Settings…, Check for Updates…, separator, Quit), then File, Edit,
// View, Window and Help with what the platform offers.
std::vector<Submenu> build_app_menu(std::string_view product_name);

// The UI event a chosen item forwards to the interface, if any. The exact ids
// "open-settings" and "check-for-updates" are forwarded; all others are
// carried out by the platform.
std::optional<std::string> menu_event_for(std::string_view item_id);

}  // namespace lumenary
