"""A small notification server standing in for the desktop's: it owns
org.freedesktop.Notifications on the private bus, answers Notify with a fresh id (or the
one to replace) and prints one line per notification: "NOTIFY <json of the call>"."""
import json

import dbus
import dbus.service

import bus_service

IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if replaces_id:
            id_ = int(replaces_id)
        else:
            self.next_id += 1
            id_ = self.next_id
        print("NOTIFY", json.dumps({
            "app_name": str(app_name), "replaces_id": int(replaces_id),
            "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
            "desktop_entry": str(hints.get("desktop-entry", "")), "id": id_,
            # width and height of the picture sent in place of an icon name, if any
            "image_size": [int(v) for v in hints["image-data"][:2]]
            if "image-data" in hints else None,
        }), flush=True)
        return dbus.UInt32(id_)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tests", "kelvane", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, id_):
        pass


if __name__ == "__main__":
    bus_service.serve(IFACE, Server)
