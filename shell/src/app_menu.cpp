/*
 * Builds the menu bar as nested lists and says which chosen ids become events for the interface.
 * The item id joins the two halves: the kMenu ids yield no event, while the two literal ids must
 * be spelled alike in both functions, or a chosen item would silently forward nothing.
 */
#include "app_menu.h"

namespace lumenary {

std::vector<Submenu> build_app_menu(std::string_view product_name) {
  const std::string name(product_name);
  // All three strings are empty, which marks a separator; each use below puts its own copy into
  // the list.
  const MenuItem separator{};
  return {
      {name,
       {{"About " + name, std::string(kMenuAbout), ""},
        separator,
        {"Settings…", "open-settings", "CmdOrCtrl+,"},
        {"Check for Updates…", "check-for-updates", ""},
        separator,
        {"Quit " + name, std::string(kMenuQuit), "CmdOrCtrl+Q"}}},
      {"File", {{"Close Window", std::string(kMenuCloseWindow), "CmdOrCtrl+W"}}},
      // Editing keys stay with the web view (no accelerators): an application
      // accelerator would hide those keys from the page.
      {"Edit",
       {{"Undo", std::string(kMenuUndo), ""},
        {"Redo", std::string(kMenuRedo), ""},
        separator,
        {"Cut", std::string(kMenuCut), ""},
        {"Copy", std::string(kMenuCopy), ""},
        {"Paste", std::string(kMenuPaste), ""},
        {"Select All", std::string(kMenuSelectAll), ""}}},
      {"View", {{"Toggle Full Screen", std::string(kMenuFullScreen), "F11"}}},
      {"Window",
       {{"Minimize", std::string(kMenuMinimize), ""}, {"Zoom", std::string(kMenuZoom), ""}}},
      {"Help", {}},
  };
}

std::optional<std::string> menu_event_for(std::string_view item_id) {
  if (item_id == "check-for-updates") return "app-menu:check-for-updates";
  if (item_id == "open-settings") return "app-menu:open-settings";
  // The empty id of a separator and unknown ids end here too.
  return std::nullopt;
}

}  // namespace lumenary
