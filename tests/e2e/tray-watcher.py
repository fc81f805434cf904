#!/usr/bin/python3
"""A StatusNotifier watcher on the test's own session bus, so the Link's tray icon shows up there.

The end-to-end test reads the tray from this: prints `ready` once it owns the watcher's name, then
`tooltip TEXT` with the item's tool tip when an item registers and each time the tool tip changes,
and `menu ENABLED LABEL` for each entry of the item's menu (ENABLED is 1 or 0; separators left out)
when it registers and each time the menu changes, closed by a line `menu-end`.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items = []


def say(line):
    print(line, flush=True)


def print_tooltip(connection, service):
    def done(conn, result):
        try:
            value = conn.call_finish(result).unpack()[0]
        except GLib.Error as error:
            say(f"error {error.message}")
            return
        # (icon name, icon pixmaps, title, description): the title is the tool tip's text.
        say(f"tooltip {value[2]}")

    connection.call(service, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ITEM, "ToolTip")), GLib.VariantType("(v)"),
                    Gio.DBusCallFlags.NONE, -1, None, done)


def print_menu(connection, service):
    def layout_done(conn, result):
        try:
            _, (_, _, children) = conn.call_finish(result).unpack()
        except GLib.Error as error:
            say(f"error {error.message}")
            return
        for _, props, _ in children:
            if props.get("type") == "separator":
                continue
            enabled = 1 if props.get("enabled", True) else 0
            say(f"menu {enabled} {props.get('label', '')}")
        say("menu-end")

    def path_done(conn, result):
        try:
            menu_path = conn.call_finish(result).unpack()[0]
        except GLib.Error as error:
            say(f"error {error.message}")
            return
        conn.call(service, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                  GLib.VariantType("(u(ia{sv}av))"), Gio.DBusCallFlags.NONE, -1, None, layout_done)

    connection.call(service, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ITEM, "Menu")), GLib.VariantType("(v)"),
                    Gio.DBusCallFlags.NONE, -1, None, path_done)


def on_method(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        # An object path instead of a name means: that path on the caller's connection.
        if service.startswith("/"):
            service = sender
        if service not in items:
            items.append(service)
            connection.signal_subscribe(
                service, ITEM, "NewToolTip", None, None, Gio.DBusSignalFlags.NONE,
                lambda conn, *_: print_tooltip(conn, service))
            for change in ("LayoutUpdated", "ItemsPropertiesUpdated"):
                connection.signal_subscribe(
                    service, MENU, change, None, None, Gio.DBusSignalFlags.NONE,
                    lambda conn, *_: print_menu(conn, service))
        invocation.return_value(None)
        connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (service,)))
        print_tooltip(connection, service)
        print_menu(connection, service)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def main():
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    loop = GLib.MainLoop()

    def on_bus(connection, name):
        connection.register_object("/StatusNotifierWatcher", info, on_method, on_property, None)

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda *_: say("ready"), lambda *_: (say("lost the name"), loop.quit()))
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
