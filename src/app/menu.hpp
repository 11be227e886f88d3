// The menu bar as plain data: the shell turns it into native menus. Items
// carry a role that the shell carries out itself, except the one custom item
// "quit", which the shell routes to `on_menu_event`.
//
// GTK has no counterpart of the Services, Hide and Hide Others items of a
// macOS application menu, nor of the system-managed window list and help
// search; those are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessmaril_lib {

enum class MenuRole {
  Separator, About, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll,
  FullScreen, Minimize, Zoom,
};

struct MenuItem {
  MenuRole role;
  std::string label;        // empty for a separator
  std::string id;           // "quit" for the custom item, empty otherwise
  std::string accelerator;  // GTK accelerator syntax, empty for none
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The six menus in order, labelled in `lang` ("sv" or "en").
std::vector<Menu> app_menu(std::string_view lang);

}  // namespace tessmaril_lib
