"""A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the session bus of
an end-to-end test: it answers Notify with a new id and appends each call to a JSON-lines file, and emits
ActionInvoked(id, "default") for the id written to the click file (as a click on that notification would).
Prints READY once it owns the name. Runs with a Python that has PyGObject (Debian's python3-gi)."""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = f"""<node><interface name="{NAME}">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{{sv}}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--click", required=True)
    args = p.parse_args()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    state = {"next": 1}

    def on_call(_conn, sender, _path, _iface, method, params, invocation):
        if method == "Notify":
            app_name, replaces_id, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = state["next"]
            state["next"] += 1
            with open(args.log, "a") as f:
                f.write(json.dumps({"id": nid, "app_name": app_name, "replaces_id": replaces_id, "summary": summary,
                                    "body": body, "actions": actions, "sender": sender, "t": time.time()}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "quorvane-e2e", "1", "1.2")))
        else:
            invocation.return_value(None)

    conn.register_object(PATH, info, on_call, None, None)

    def poll_click():
        try:
            with open(args.click) as f:
                nid = int(f.read().strip())
            os.unlink(args.click)
            conn.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (nid, "default")))
        except (FileNotFoundError, ValueError):
            pass
        return True

    def acquired(*_):
        print("READY", flush=True)

    def lost(*_):
        print("LOST", flush=True)
        sys.exit(1)

    Gio.bus_own_name_on_connection(conn, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    GLib.timeout_add(50, poll_click)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
