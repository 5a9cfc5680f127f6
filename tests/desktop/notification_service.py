#!/usr/bin/python3
"""A stand-in for the desktop's notification service on the test's session bus.

It speaks the real interfaces, org.freedesktop.Notifications (Notify, CloseNotification,
GetCapabilities, GetServerInformation, the ActionInvoked and NotificationClosed signals) and,
with --file-manager, org.freedesktop.FileManager1 (ShowItems), and records every call as one
JSON line in RECORD. Unlike a real service it shows nothing and never closes a notice on its
own; a test plays the user through its extra method:

  gdbus call --session --dest org.freedesktop.Notifications \
    --object-path /org/freedesktop/Notifications \
    --method org.glimmerdock.Test.Invoke ID ACTION

which emits ActionInvoked(ID, ACTION) and then NotificationClosed(ID, 2), as a service does
when the user clicks a button. With --hang it records Notify calls and never answers them,
as a service that has stopped responding. Prints "ready" once every name is owned.

  notification_service.py RECORD [--file-manager] [--hang]
"""

import json
import sys

from gi.repository import Gio, GLib

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.glimmerdock.Test">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

FILE_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


def main():
    record_path = sys.argv[1]
    want_file_manager = "--file-manager" in sys.argv[2:]
    hang = "--hang" in sys.argv[2:]
    unanswered = []
    record = open(record_path, "a", buffering=1)
    state = {"next_id": 1, "pending_names": 2 if want_file_manager else 1}
    loop = GLib.MainLoop()

    def write(entry):
        record.write(json.dumps(entry) + "\n")

    def on_notifications_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = replaces or state["next_id"]
            state["next_id"] += 1
            write({"call": "Notify", "id": nid, "app": app, "summary": summary, "body": body,
                   "actions": actions, "hints": {k: str(v) for k, v in hints.items()}, "timeout": timeout})
            if hang:
                unanswered.append(invocation)  # kept, so that GLib does not answer it for us
                return
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            write({"call": "CloseNotification", "id": nid})
            conn.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "glimmerdock tests", "1", "1.2")))
        elif method == "Invoke":
            nid, action = params.unpack()
            write({"call": "Invoke", "id": nid, "action": action})
            conn.emit_signal(None, PATH, IFACE, "ActionInvoked", GLib.Variant("(us)", (nid, action)))
            conn.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
            invocation.return_value(None)

    def on_file_manager_call(conn, sender, path, iface, method, params, invocation):
        uris, startup = params.unpack()
        write({"call": method, "uris": uris, "startup": startup})
        invocation.return_value(None)

    def on_acquired(conn, name):
        write({"call": "owned", "name": name})
        state["pending_names"] -= 1
        if state["pending_names"] == 0:
            print("ready", flush=True)

    def on_lost(conn, name):
        print("lost " + name, flush=True)
        loop.quit()

    def on_bus(conn, name):
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
        for iface in info.interfaces:
            conn.register_object(PATH, iface, on_notifications_call, None, None)
        if want_file_manager:
            fm = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML)
            conn.register_object("/org/freedesktop/FileManager1", fm.interfaces[0], on_file_manager_call, None, None)

    # The first owner of a name keeps it: the test's bus has no other service.
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_acquired, on_lost)
    if want_file_manager:
        Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                         None, on_acquired, on_lost)
    loop.run()


if __name__ == "__main__":
    main()
