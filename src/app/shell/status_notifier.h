// The tray icon on the session bus: a StatusNotifierItem at "/StatusNotifierItem" under
// the name "org.kde.StatusNotifierItem-<pid>-1", with its menu at "/MenuBar" through
// com.canonical.dbusmenu, registered with org.kde.StatusNotifierWatcher each time a
// watcher appears. Internal to SessionBus.
//
// Thread-safety: none. Made, used and dropped on the bus thread, whose main context is
// the thread-default one there: GDBus calls the handlers in that context.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.h"

namespace corvane::app::shell {

// Text as GVariant strings need it: invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(std::string_view text);

// An image as StatusNotifierItem pixmaps carry it: ARGB32, each pixel's bytes in network
// order (alpha, red, green, blue). Empty for an unusable image.
std::vector<std::uint8_t> argb32_pixels(const RgbaImage& image);

// A menu label for dbusmenu, where "_" marks the access key: each "_" is doubled so the
// label shows as given.
std::string dbusmenu_label(std::string_view label);

class StatusNotifier {
 public:
  struct Actions {
    std::function<void(std::string_view item_id)> menu;
    std::function<void(const TrayIconEvent& event)> icon;
  };

  // Exports the item and its menu for `tray` and starts owning the name and watching for
  // a watcher. `item_id` is the item's stable Id (the desktop id), `title` its Title.
  StatusNotifier(GDBusConnection* connection, std::string item_id, std::string title,
                 Actions actions, const TraySpec& tray);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Takes the tray's new state and tells the hosts what changed (tooltip, icon, menu).
  void update(const TraySpec& tray);

  // GDBus handlers (static trampolines in the .cc reach these).
  void item_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* item_property(const char* name);
  void menu_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* menu_property(const char* name);
  void name_settled(bool owned);
  void watcher_appeared();

 private:
  struct Item {
    std::int32_t id;
    TrayMenuItem item;
  };

  void set_menu(const std::vector<TrayMenuItem>& menu);
  const Item* find_item(std::int32_t id) const;
  GVariant* item_properties(std::int32_t id, const std::vector<std::string>& names) const;
  GVariant* layout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const;
  bool menu_event(std::int32_t id, std::string_view event_id);
  void emit_item_signal(const char* signal);

  GDBusConnection* connection_;  // not owned; outlives this
  std::string item_id_;
  std::string title_;
  Actions actions_;
  std::string bus_name_;  // the name registered with the watcher

  std::string tooltip_;
  std::optional<RgbaImage> icon_;
  std::vector<Item> items_;
  std::map<std::string, std::int32_t, std::less<>> ids_;  // item id -> menu id, kept stable
  std::int32_t next_id_ = 1;
  std::uint32_t revision_ = 1;

  GDBusNodeInfo* item_node_ = nullptr;
  GDBusNodeInfo* menu_node_ = nullptr;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint name_owner_ = 0;
  guint watcher_watch_ = 0;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace corvane::app::shell
