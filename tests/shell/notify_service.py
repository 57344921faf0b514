#!/usr/bin/python3
"""A recording org.freedesktop.Notifications service on the session bus.

Usage: notify_service.py [--deny] RECORD_FILE COMMAND...

Owns the notification service name, runs COMMAND with KOVRA_NOTIFY_RECORD
(or KOVRA_NOTIFY_DENY) set, appends one JSON line per Notify call to
RECORD_FILE, and exits with COMMAND's status. With --deny every Notify call
fails, as a desktop with notifications turned off answers.
"""
import json
import os
import subprocess
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

deny = sys.argv[1] == "--deny"
args = sys.argv[2:] if deny else sys.argv[1:]
record, command = args[0], args[1:]


class Notifications(dbus.service.Object):
    counter = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if deny:
            raise dbus.exceptions.DBusException(
                "notifications are turned off", name="org.freedesktop.Notifications.Error.Denied")
        Notifications.counter += 1
        entry = {"app_name": str(app_name), "summary": str(summary), "body": str(body),
                 "hints": {str(k): str(v) for k, v in hints.items()}}
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False, separators=(", ", ": ")) + "\n")
        return Notifications.counter

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "kovra-tests", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, _id):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
service = Notifications(bus, "/org/freedesktop/Notifications")
# The folder is shared with the other shell tests; in a fresh build tree this
# test may be the first to run.
os.makedirs(os.path.dirname(os.path.abspath(record)), exist_ok=True)
open(record, "w").close()
loop = GLib.MainLoop()
result = {}


def run():
    env = dict(os.environ)
    env["KOVRA_NOTIFY_DENY" if deny else "KOVRA_NOTIFY_RECORD"] = record
    result["status"] = subprocess.call(command, env=env)
    GLib.idle_add(loop.quit)


threading.Thread(target=run, daemon=True).start()
loop.run()
sys.exit(result["status"])
