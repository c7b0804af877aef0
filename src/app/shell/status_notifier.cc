/*
 * Shows a tray icon and its menu by exporting two objects on the session bus, whose properties
 * panels read and whose methods they call. Small callbacks pass each call to the StatusNotifier
 * given as user data. The constructor registers the objects and requests a bus name; the outcome
 * starts a watch for the tray watcher, and whenever that appears the item is announced to it.
 * update() stores what differs and sends change signals, after which panels read the new state
 * back. Panels know menu entries by numbers kept in ids_; a click is mapped back to the entry's
 * own id for actions_.
 */
#include "app/shell/status_notifier.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"

namespace corvane::app::shell {
namespace {

// The watcher is told a bus name and no path, so hosts look for the item at this fixed path. The
// menu's path is handed out by the Menu property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description and turns away unknown methods and wrong
// argument types before item_method() runs. A property listed here needs a branch in
// item_property() that returns exactly the type given.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

// The format strings in menu_method() unpack arguments by these signatures, so both must change
// together. Replies must match the out types too, for example (u(ia{sv}av)) from GetLayout.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The pointer does not keep the object alive, so the destructor has to withdraw every registration
// made with it, or a later bus call would land in a destroyed object.
StatusNotifier* self(gpointer user_data) { return static_cast<StatusNotifier*>(user_data); }

void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer user_data) {
  self(user_data)->item_method(method, parameters, invocation);
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer user_data) {
  return self(user_data)->item_property(name);
}

void menu_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer user_data) {
  self(user_data)->menu_method(method, parameters, invocation);
}

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer user_data) {
  return self(user_data)->menu_property(name);
}

const GDBusInterfaceVTable kItemVTable = {item_method_call, item_get_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method_call, menu_get_property, nullptr, {}};

// Yields an array with one image, or an empty array when the icon is missing or not usable, so
// callers can put the result into a reply either way. The pixel bytes are copied into the variant,
// so argb may go out of scope.
GVariant* pixmaps(const std::optional<RgbaImage>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->usable()) {
    std::vector<std::uint8_t> argb = argb32_pixels(*icon);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width),
                          static_cast<gint32>(icon->height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                    1));
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return pixmaps(std::nullopt); }

std::vector<std::string> string_list(GVariant* strv) {
  std::vector<std::string> out;
  gsize n = 0;
  // Only the pointer array is newly allocated; the strings belong to strv. Hence the single
  // g_free, and the copies that let a caller release strv afterwards.
  const gchar** items = g_variant_get_strv(strv, &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  return out;
}

std::vector<std::int32_t> int_list(GVariant* ai) {
  gsize n = 0;
  // The pointer leads into the variant's own memory, so the numbers are copied out before a caller
  // releases it. An empty array gives null with n at 0, which makes an empty vector.
  const auto* items = static_cast<const gint32*>(g_variant_get_fixed_array(ai, &n, sizeof(gint32)));
  return std::vector<std::int32_t>(items, items + n);
}

GVariant* int_array(const std::vector<std::int32_t>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer user_data) {
  self(user_data)->name_settled(true);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer user_data) {
  self(user_data)->name_settled(false);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
  self(user_data)->watcher_appeared();
}

// Takes no user data, because after the destructor cancels the call this can still run with the
// StatusNotifier gone. That cancellation is expected and not logged. Either the reply or the error
// is set, and whichever it is gets released here.
void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    spdlog::info("the tray watcher refused the tray icon: {}", error->message);
  }
  g_error_free(error);
}

}  // namespace

// g_variant_new_string() requires valid UTF-8, so text from outside passes through here first;
// invalid bytes become the replacement character.
std::string valid_utf8(std::string_view text) {
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

// Moves alpha from the last byte of each pixel to the first, the byte order the tray protocol
// expects: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20, 30. The loop steps by whole pixels
// and needs a size that is a multiple of 4. An unusable image gives an empty result.
std::vector<std::uint8_t> argb32_pixels(const RgbaImage& image) {
  std::vector<std::uint8_t> out;
  if (!image.usable()) return out;
  out.resize(image.rgba.size());
  for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
    out[at] = image.rgba[at + 3];
    out[at + 1] = image.rgba[at];
    out[at + 2] = image.rgba[at + 1];
    out[at + 3] = image.rgba[at + 2];
  }
  return out;
}

// In a dbusmenu label a single underscore marks the access key and a double one shows as a plain
// underscore, so "save_as" goes out as "save__as".
std::string dbusmenu_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

StatusNotifier::StatusNotifier(GDBusConnection* connection, std::string item_id,
                               std::string title, Actions actions, const TraySpec& tray)
    : connection_(connection),
      item_id_(std::move(item_id)),
      title_(std::move(title)),
      actions_(std::move(actions)),
      tooltip_(tray.tooltip),
      icon_(tray.icon),
      cancellable_(g_cancellable_new()) {
  set_menu(tray.menu);
  item_node_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  menu_node_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  GError* error = nullptr;
  item_registration_ = g_dbus_connection_register_object(
      connection_, kItemPath, item_node_->interfaces[0], &kItemVTable, this, nullptr, &error);
  // Without the item object there is nothing to announce, so no name is requested and the watcher
  // is never sought. The destructor copes, since it skips ids that are 0. A failed menu
  // registration is milder: the icon is still offered.
  if (item_registration_ == 0) {
    spdlog::warn("the tray icon cannot be offered on the session bus: {}", error->message);
    g_clear_error(&error);
    return;
  }
  menu_registration_ = g_dbus_connection_register_object(
      connection_, kMenuPath, menu_node_->interfaces[0], &kMenuVTable, this, nullptr, &error);
  if (menu_registration_ == 0) {
    spdlog::warn("the tray menu cannot be offered on the session bus: {}", error->message);
    g_clear_error(&error);
  }
  // Hosts find an item by a name of this form; the watcher is sought once it is ours.
  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // DO_NOT_QUEUE makes a name that is already taken report as lost at once instead of waiting for
  // its owner to leave. Both callbacks come later through the main loop, so bus_name_ is set by
  // the time name_settled() runs.
  name_owner_ = g_bus_own_name_on_connection(connection_, name.c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, this, nullptr);
  bus_name_ = name;
}

// Cancels the pending registration call, then ends the watch and the name before the objects go,
// so that no callback is left holding this object. The connection must still be alive here, as
// each of these steps uses it.
StatusNotifier::~StatusNotifier() {
  g_cancellable_cancel(cancellable_);
  if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
  if (name_owner_ != 0) g_bus_unown_name(name_owner_);
  if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection_, menu_registration_);
  if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_, item_registration_);
  g_dbus_node_info_unref(menu_node_);
  g_dbus_node_info_unref(item_node_);
  g_object_unref(cancellable_);
}

void StatusNotifier::name_settled(bool owned) {
  if (!owned) {
    // Another process holds the name (or the bus refused it): hosts reach the item
    // through our unique name instead.
    bus_name_ = g_dbus_connection_get_unique_name(connection_);
  }
  // Reached for a name won or lost, and again if a name once held is lost later; the test keeps it
  // to one watch.
  if (watcher_watch_ == 0) {
    watcher_watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName,
                                                    G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher_appeared, nullptr, this, nullptr);
  }
}

// Runs each time the watcher's name gets an owner, so a restarted panel learns of the item again.
// NO_AUTO_START keeps the call from launching a watcher that has just left.
void StatusNotifier::watcher_appeared() {
  g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_, on_registered,
                         nullptr);
}

// The icon and tooltip signals carry no data: hosts answer them by reading the property again, so
// each field is stored before its signal goes out.
void StatusNotifier::update(const TraySpec& tray) {
  if (tray.tooltip != tooltip_) {
    tooltip_ = tray.tooltip;
    emit_item_signal("NewToolTip");
  }
  if (tray.icon != icon_) {
    icon_ = tray.icon;
    emit_item_signal("NewIcon");
  }
  // Compared by position, so a changed order counts as a new menu. The size test comes first and
  // keeps tray.menu[i] in range.
  bool same_menu = tray.menu.size() == items_.size();
  for (std::size_t i = 0; same_menu && i < items_.size(); ++i) {
    same_menu = tray.menu[i] == items_[i].item;
  }
  if (!same_menu) {
    set_menu(tray.menu);
    // Raised after the new entries are in place and before the signal, so the GetLayout call it
    // prompts gets the new menu with the number announced, say 5 after 4. Parent 0 in the signal
    // means the whole menu changed.
    ++revision_;
    g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
  }
}

// Gives each entry id a lasting number. With next_id_ at 5, new ids "open" and "quit" get 5 and 6;
// a later menu with "quit" alone keeps 6. Ids that leave the menu stay in ids_, so a late click on
// an old number cannot hit another entry. Entries sharing an id share a number, and find_item()
// then returns the first. Number 0 stands for the root and must not be given to an entry.
void StatusNotifier::set_menu(const std::vector<TrayMenuItem>& menu) {
  items_.clear();
  for (const TrayMenuItem& item : menu) {
    auto [at, fresh] = ids_.try_emplace(item.id, next_id_);
    if (fresh) ++next_id_;
    items_.push_back(Item{at->second, item});
  }
}

void StatusNotifier::emit_item_signal(const char* signal) {
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                nullptr);
}

void StatusNotifier::item_method(const char* method, GVariant*,
                                 GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  TrayIconEvent event;
  event.kind = TrayIconEventKind::kClick;
  event.released = true;
  // Hosts show the exported menu themselves; ContextMenu reaches the icon handler as the
  // right click it is, and a scroll has nothing to act on.
  if (name == "Activate") {
    event.button = TrayButton::kLeft;
  } else if (name == "SecondaryActivate") {
    event.button = TrayButton::kMiddle;
  } else if (name == "ContextMenu") {
    event.button = TrayButton::kRight;
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // The host gets its reply before the handler runs, so a slow action does not hold it up. Each
  // path must answer exactly once, because answering gives up the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (actions_.icon) actions_.icon(event);
}

// Each property in kItemXml has a branch here, so the null at the end is only for a name the
// description does not list. The empty icon names make hosts use the pixmap.
GVariant* StatusNotifier::item_property(const char* name) {
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("Communications");
  if (p == "Id") return g_variant_new_string(valid_utf8(item_id_).c_str());
  if (p == "Title") return g_variant_new_string(valid_utf8(title_).c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmaps(icon_);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (p == "ToolTip") {
    // The fields are icon name, icon pixmaps, title and text; the tooltip goes into the title and
    // the text stays empty.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), valid_utf8(tooltip_).c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// The pointer leads into items_ and is good only until the next set_menu(). The root, 0, is not an
// entry and gives null, so callers test for it separately.
const StatusNotifier::Item* StatusNotifier::find_item(std::int32_t id) const {
  for (const Item& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// An empty list of names asks for all properties; {"label"} gives the label alone. The root has
// just children-display, which tells hosts that it holds a submenu. An unknown id yields an empty
// dictionary, so callers that must report it check first.
GVariant* StatusNotifier::item_properties(std::int32_t id,
                                          const std::vector<std::string>& names) const {
  auto wanted = [&](std::string_view n) {
    return names.empty() || std::find(names.begin(), names.end(), n) != names.end();
  };
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted("children-display")) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else if (const Item* item = find_item(id)) {
    if (wanted("label")) {
      g_variant_builder_add(&builder, "{sv}", "label",
                            g_variant_new_string(valid_utf8(dbusmenu_label(item->item.label)).c_str()));
    }
    if (wanted("enabled")) g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted("visible")) g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&builder);
}

// Builds the node with its properties and, for the root, its entries. A negative depth means no
// limit and is passed on as -1; a depth of 1 gives the entries a depth of 0. Recursion ends after
// one level, since an entry's number is not 0.
GVariant* StatusNotifier::layout(std::int32_t id, std::int32_t depth,
                                 const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; a depth of 0 asks for the node alone.
  if (id == 0 && depth != 0) {
    for (const Item& item : items_) {
      g_variant_builder_add(&children, "v", layout(item.id, depth < 0 ? -1 : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, item_properties(id, names),
                       g_variant_builder_end(&children));
}

// False only for a number that is neither the root nor a current entry. Events other than
// "clicked", such as "hovered", are accepted without effect, as are events on the root.
bool StatusNotifier::menu_event(std::int32_t id, std::string_view event_id) {
  const Item* item = find_item(id);
  if (item == nullptr) return id == 0;
  if (event_id == "clicked" && actions_.menu) actions_.menu(item->item.id);
  return true;
}

void StatusNotifier::menu_method(const char* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  auto unknown = [&](std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item with the id %d", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    // "@as" hands over a reference of its own, which is why names is released once its strings are
    // copied.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    std::vector<std::string> wanted = string_list(names);
    g_variant_unref(names);
    if (parent != 0 && find_item(parent) == nullptr) return unknown(parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted)));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    std::vector<std::int32_t> asked = int_list(ids);
    std::vector<std::string> wanted = string_list(names);
    g_variant_unref(ids);
    g_variant_unref(names);
    // An empty id list asks for the whole menu, the root included. Ids without an entry are passed
    // over below, as this reply has no place for errors.
    if (asked.empty()) {
      asked.push_back(0);
      for (const Item& item : items_) asked.push_back(item.id);
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    for (std::int32_t id : asked) {
      if (id != 0 && find_item(id) == nullptr) continue;
      g_variant_builder_add(&builder, "(i@a{sv})", id, item_properties(id, wanted));
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (id != 0 && find_item(id) == nullptr) return unknown(id);
    GVariant* props = item_properties(id, {property});
    // item_properties() returns a floating variant; sinking it makes the later unref free it. The
    // looked-up value holds its own reference, so it outlives props and is released after the
    // reply has been built.
    g_variant_ref_sink(props);
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
    // Answered first: the action may take its time, the host waits for nothing.
    if (id != 0 && find_item(id) == nullptr) return unknown(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    (void)menu_event(id, event_id);  // the id was checked above; the host has its answer
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // All ids are checked and all names copied before any action runs, since an action may change
    // the menu. For events on 0, 3 and 99 with only entry 3 present, the reply lists 99 as an
    // error, and 3 is acted on. If an earlier action removes a later event's entry, menu_event()
    // finds nothing and ignores it.
    std::vector<std::pair<std::int32_t, std::string>> taken;
    std::vector<std::int32_t> errors;
    gint32 id = 0;
    const gchar* event_id = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      if (id != 0 && find_item(id) == nullptr) {
        errors.push_back(id);
      } else {
        taken.emplace_back(id, event_id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(errors)));
    // Only checked ids are taken, and the host has its answer already.
    for (const auto& [event_item, event_name] : taken) (void)menu_event(event_item, event_name);
  } else if (name == "AboutToShow") {
    // Never asks for a refresh: update() announces each menu change by LayoutUpdated, so there is
    // nothing to fetch just before showing. AboutToShowGroup sends an empty update list for the
    // same reason.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    std::vector<std::int32_t> errors;
    for (std::int32_t id : int_list(ids)) {
      if (id != 0 && find_item(id) == nullptr) errors.push_back(id);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai@ai)", int_array({}), int_array(errors)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

GVariant* StatusNotifier::menu_property(const char* name) {
  const std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  // With a length of 0 the null pointer is allowed and makes an empty list of the type "as" that
  // kMenuXml declares.
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace corvane::app::shell
