// The tray icon "main-tray": its menu (open, compose, lock, quit) and tooltip in the UI
// language, its creation at start-up, its refresh after a language change, and the
// handlers of its menu and icon events.
//
// Thread-safety: the handlers run on the shell's main thread; the other functions may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/shell/shell.h"

namespace corvane::app {

// The four items, in order: "show", "compose", "lock", "quit", labelled in the language.
std::vector<shell::TrayMenuItem> build_tray_menu(bool german);

// The tooltip: the locked form first; a count above 0 in the counting form; else the
// product name.
std::string tray_tooltip_text(std::int64_t count, bool locked, bool german);

// Creates "main-tray" with the menu, the tooltip of the start state, the default window
// icon and the two handlers. A failure is returned (setup ignores it: no tray then).
Status create_main_tray(App& app, bool locked, bool german);

// Rebuilds the menu in the current UI language and rewrites the tooltip from the last
// applied count; the badge image stays. Nothing when there is no tray.
void refresh_tray(App& app);

void handle_tray_menu_event(App& app, std::string_view item_id);
void handle_tray_icon_event(App& app, const shell::TrayIconEvent& event);

}  // namespace corvane::app
