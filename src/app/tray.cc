/*
 * Builds the tray icon's texts and turns its events into application actions. Creation wires the
 * menu and icon events back to the handlers here, and a menu choice is recognised by the id the
 * menu builder gave it, so the two lists of ids must change together. Showing and quitting happen
 * directly in the handler, while composing and locking are spawned as background tasks. A refresh
 * takes the count from the app's badge state, not from the database.
 */
#include "app/tray.h"

#include <fmt/format.h>

#include "app/badge.h"
#include "app/dock_image.h"
#include "app/encryption.h"
#include "app/setup.h"
#include "app/windows.h"
#include "core/log.h"
#include "runtime/task_group.h"
#include "storage/local_encryption.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

// Before the state exists the lookup gets a null database. The local shared pointer keeps the
// state alive during the call.
bool german_now(App& app) {
  std::shared_ptr<AppState> state = app.try_state();
  return storage::app_ui_is_german(state ? state->db.get() : nullptr);
}

void show_and_reapply(App& app) {
  show_main_window(app);
  reapply_dock_badge(app);
}

// The quit item: sessions, database and vault key go before the exit is asked for.
void quit(App& app) {
  if (std::shared_ptr<AppState> state = app.try_state()) {
    if (state->sessions) {
      state->sessions->cancel_transfers();
      net::http::clear_http_sessions(*state->sessions);
    }
    // A failed close is only logged, so the vault is still locked and the exit still requested.
    if (Status closed = storage::close_database(*state->db); !closed.ok()) {
      spdlog::warn("closing the database on quit: {}", closed.error().text());
    }
    if (state->vault) (void)storage::lock_credential_vault(*state->vault);  // cannot fail
  }
  app.shell().request_exit();
}

}  // namespace

std::vector<shell::TrayMenuItem> build_tray_menu(bool german) {
  return {
      {"show", german ? "corvane Desktop öffnen" : "Open corvane Desktop"},
      {"compose", german ? "Neue E-Mail schreiben" : "Compose New Email"},
      {"lock", german ? "Tresor sperren" : "Lock Vault"},
      {"quit", german ? "Beenden" : "Quit"},
  };
}

std::string tray_tooltip_text(std::int64_t count, bool locked, bool german) {
  // Locked hides the count: 5 unread while locked gives "corvane Desktop (Locked)", 5 while
  // unlocked gives "corvane Desktop (5 unread)".
  if (locked) return german ? "corvane Desktop (Gesperrt)" : "corvane Desktop (Locked)";
  if (count > 0) {
    return german ? fmt::format("corvane Desktop ({} ungelesen)", count)
                  : fmt::format("corvane Desktop ({} unread)", count);
  }
  return "corvane Desktop";
}

Status create_main_tray(App& app, bool locked, bool german) {
  shell::TraySpec spec;
  spec.id = kTrayId;
  spec.menu = build_tray_menu(german);
  spec.tooltip = tray_tooltip_text(0, locked, german);
  if (default_window_image().usable()) spec.icon = default_window_image();
  // Both handlers hold the app by reference, so it must outlive the tray.
  spec.on_menu = [&app](std::string_view item) { handle_tray_menu_event(app, item); };
  spec.on_icon = [&app](const shell::TrayIconEvent& e) { handle_tray_icon_event(app, e); };
  return app.shell().create_tray(std::move(spec));
}

void refresh_tray(App& app) {
  shell::Shell& shell = app.shell();
  const bool has_tray = shell.has_tray(kTrayId);
  // A tray that refuses keeps its old menu and tooltip; the next change tries again.
  if (has_tray) (void)shell.set_tray_menu(kTrayId, build_tray_menu(german_now(app)));
  const bool german = german_now(app);
  // 1 stands for German and 2 for English. The language is recorded even when there is no tray.
  app.badge_state().last_language.store(german ? 1 : 2);
  // A last count of -1 means locked; values below 1 are shown as 0. So -1 gives the locked
  // tooltip, 0 the bare name and 7 the form with "7 unread".
  const std::int64_t last = app.badge_state().last_count.load();
  if (has_tray) {
    (void)shell.set_tray_tooltip(kTrayId,
                                 tray_tooltip_text(last < 1 ? 0 : last, last == -1, german));
  }
}

void handle_tray_menu_event(App& app, std::string_view item_id) {
  if (item_id == "show") {
    show_and_reapply(app);
  } else if (item_id == "compose") {
    // Without a state there is no background group to run in, so the choice is dropped.
    std::shared_ptr<AppState> state = app.try_state();
    if (!state) return;
    // The result (a label, or a refusal while locked) is not shown anywhere.
    app.spawn("tray-compose", state->background->wrap([&app](std::stop_token) {
      ComposeArgs args;
      args.mode = "new";
      (void)create_compose_window(app, args);
    }));
  } else if (item_id == "lock") {
    std::shared_ptr<AppState> state = app.try_state();
    if (!state) return;
    // The group's owner is the state, so the task holds it by address only.
    AppState* held = state.get();
    // A shared pointer in the capture would let the task keep alive the very state whose group has
    // to stop it.
    app.spawn("tray-lock", state->background->wrap([&app, held](std::stop_token stop) {
      Result<storage::EncryptionStatus> locked = lock_vault(app, *held, stop);
      if (!locked.ok()) spdlog::info("lock from the tray refused: {}", locked.error().text());
    }));
  } else if (item_id == "quit") {
    quit(app);
  }
}

void handle_tray_icon_event(App& app, const shell::TrayIconEvent& event) {
  // Only the release of the left button counts, so the press and release of one click show the
  // window once.
  if (event.kind == shell::TrayIconEventKind::kClick && event.button == shell::TrayButton::kLeft &&
      event.released) {
    show_and_reapply(app);
  }
}

}  // namespace corvane::app
