#!/usr/bin/python3
"""A stand-in for the user's desktop on a private session bus, recording what reaches it.

Run under dbus-run-session. It plays a notification server
(org.freedesktop.Notifications), a dock that listens for launcher-entry updates
(com.canonical.Unity.LauncherEntry "Update") and a tray (org.kde.StatusNotifierWatcher,
which reads every item registered with it: tooltip, title, icon and menu, again after each
change signal). Every observation is one JSON line on standard output; the first line is
{"address": <the bus address>}.

Control, at org.corvane.DesktopRecorder /DesktopRecorder:
  Click(s label)  sends the dbusmenu "clicked" event for the menu item with that label
  Activate()      calls Activate on the registered item (a left click on the icon)
  StartWatcher()  takes the watcher's name now (with --no-watcher: a tray that starts later)
  Quit()          ends the recorder (and with it dbus-run-session)
It also ends by itself after a while, so that a failed test leaves no bus behind.

  desktop_recorder.py [--no-markup] [--no-watcher] [--lifetime SECONDS]
"""

import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


def say(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


def plain(value):
    """dbus-python values as plain JSON values."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


class Notifications(dbus.service.Object):
    def __init__(self, bus, markup):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.markup = markup
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        say({"notify": {"app": str(app_name), "icon": str(app_icon), "summary": str(summary),
                        "body": str(body), "hints": plain(hints), "timeout": int(timeout)}})
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("desktop-recorder", "corvane", "1", "1.2")


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (bus name, object path)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service = str(service)
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append((name, path))
        say({"registered": {"service": service, "sender_is_owner":
                            self.bus.get_name_owner(name) == sender}})
        GLib.idle_add(self.read_item, name, path, "item")
        for signal in ("NewToolTip", "NewIcon", "NewTitle"):
            self.bus.add_signal_receiver(
                lambda *a, s=signal, n=name, p=path: self.read_item(n, p, s),
                signal_name=signal, dbus_interface=ITEM_IFACE, bus_name=name, path=path)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    def read_item(self, name, path, why):
        item = self.bus.get_object(name, path)
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties").GetAll(ITEM_IFACE)
        icons = [[int(w), int(h), bytes(data).hex()] for (w, h, data) in props.get("IconPixmap", [])]
        tooltip = props["ToolTip"]
        menu_path = str(props["Menu"])
        record = {"why": why, "id": str(props["Id"]), "title": str(props["Title"]),
                  "category": str(props["Category"]), "status": str(props["Status"]),
                  "item_is_menu": bool(props["ItemIsMenu"]), "menu_path": menu_path,
                  "tooltip": str(tooltip[2]), "tooltip_text": str(tooltip[3]), "icons": icons}
        if why == "item":
            self.bus.add_signal_receiver(
                lambda revision, parent, n=name, p=menu_path: self.read_menu(n, p, int(revision)),
                signal_name="LayoutUpdated", dbus_interface=MENU_IFACE, bus_name=name,
                path=menu_path)
            record["menu"] = self.menu_items(name, menu_path)
        say({"item": record})
        return False

    def menu_items(self, name, menu_path):
        menu = dbus.Interface(self.bus.get_object(name, menu_path), MENU_IFACE)
        revision, (root_id, root_props, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        items = []
        for child in children:
            child_id, child_props, _ = child
            items.append({"id": int(child_id), "label": str(child_props.get("label", "")),
                          "enabled": bool(child_props.get("enabled", True)),
                          "visible": bool(child_props.get("visible", True))})
        return {"revision": int(revision), "root": int(root_id),
                "children_display": str(root_props.get("children-display", "")),
                "items": items}

    def read_menu(self, name, menu_path, revision):
        menu = self.menu_items(name, menu_path)
        menu["signalled_revision"] = revision
        say({"menu": menu})


class Control(dbus.service.Object):
    def __init__(self, bus, watcher, loop):
        super().__init__(bus, "/DesktopRecorder")
        self.bus = bus
        self.watcher = watcher
        self.loop = loop
        self.names = []

    @dbus.service.method("org.corvane.DesktopRecorder", in_signature="s", out_signature="b")
    def Click(self, label):
        for name, path in self.watcher.items:
            item = self.bus.get_object(name, path)
            menu_path = dbus.Interface(item, "org.freedesktop.DBus.Properties").Get(
                ITEM_IFACE, "Menu")
            menu = dbus.Interface(self.bus.get_object(name, menu_path), MENU_IFACE)
            for entry in self.watcher.menu_items(name, str(menu_path))["items"]:
                if entry["label"] == label:
                    menu.Event(entry["id"], "clicked", dbus.Int32(0, variant_level=1),
                               dbus.UInt32(0))
                    say({"clicked": label})
                    return True
        return False

    @dbus.service.method("org.corvane.DesktopRecorder", in_signature="", out_signature="b")
    def Activate(self):
        for name, path in self.watcher.items:
            dbus.Interface(self.bus.get_object(name, path), ITEM_IFACE).Activate(0, 0)
            say({"activated": True})
            return True
        return False

    @dbus.service.method("org.corvane.DesktopRecorder", in_signature="", out_signature="")
    def StartWatcher(self):
        self.names.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", self.bus))
        say({"watcher": True})

    @dbus.service.method("org.corvane.DesktopRecorder", in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(self.loop.quit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-markup", action="store_true")
    parser.add_argument("--no-watcher", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()

    # Objects first, names after: whoever sees a name finds its object.
    notifications = Notifications(bus, not args.no_markup)
    watcher = Watcher(bus)
    control = Control(bus, watcher, loop)
    names = [dbus.service.BusName("org.freedesktop.Notifications", bus),
             dbus.service.BusName("org.corvane.DesktopRecorder", bus)]
    if not args.no_watcher:
        control.StartWatcher()

    def launcher_update(app_uri, properties, path=None):
        say({"launcher": {"app_uri": str(app_uri), "path": str(path),
                          "properties": plain(properties)}})

    bus.add_signal_receiver(launcher_update, signal_name="Update",
                            dbus_interface="com.canonical.Unity.LauncherEntry",
                            path_keyword="path")

    GLib.timeout_add(int(args.lifetime * 1000), loop.quit)
    say({"address": os.environ["DBUS_SESSION_BUS_ADDRESS"]})
    loop.run()
    del notifications, control, names


if __name__ == "__main__":
    main()
