/*
 * Builds the six menus as plain data. Swedish labels are chosen only when `lang` is exactly "sv";
 * any other value gives English. The first menu is titled with the product name and holds About, a
 * separator and Quit.
 */
#include "app/menu.hpp"

#include "config/app_config.hpp"

namespace tessmaril_lib {

std::vector<Menu> app_menu(std::string_view lang) {
  const bool sv = lang == "sv";
  const std::string name(config::PRODUCT_NAME);
  // Items built through this helper get an empty id, so the quit item, built separately, is the
  // only one carrying an id.
  auto item = [sv](MenuRole role, const char* en_label, const char* sv_label,
                   const char* accel = "") {
    return MenuItem{role, sv ? sv_label : en_label, "", accel};
  };
  const MenuItem sep{MenuRole::Separator, "", "", ""};
  // Built once and placed in both the File and the Window menu.
  const MenuItem close = item(MenuRole::CloseWindow, "Close Window", "Stäng fönster", "<Control>w");

  MenuItem about{MenuRole::About, (sv ? "Om " : "About ") + name, "", ""};
  // The "quit" id is what marks this item as the custom one the shell routes to its menu event
  // handler.
  MenuItem quit{MenuRole::Quit, (sv ? "Avsluta " : "Quit ") + name, "quit", "<Control>q"};

  // The Help menu is present but has no items.
  return {
      {name, {about, sep, quit}},
      {sv ? "Arkiv" : "File", {close}},
      {sv ? "Redigera" : "Edit",
       {item(MenuRole::Undo, "Undo", "Ångra"), item(MenuRole::Redo, "Redo", "Gör om"), sep,
        item(MenuRole::Cut, "Cut", "Klipp ut"), item(MenuRole::Copy, "Copy", "Kopiera"),
        item(MenuRole::Paste, "Paste", "Klistra in"),
        item(MenuRole::SelectAll, "Select All", "Markera allt")}},
      {sv ? "Innehåll" : "View", {item(MenuRole::FullScreen, "Full Screen", "Helskärm", "F11")}},
      {sv ? "Fönster" : "Window",
       {item(MenuRole::Minimize, "Minimize", "Minimera"), item(MenuRole::Zoom, "Zoom", "Zooma"), sep,
        close}},
      {sv ? "Hjälp" : "Help", {}},
  };
}

}  // namespace tessmaril_lib
