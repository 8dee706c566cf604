"""What the tests' stand-in D-Bus services share: owning their name on the private bus
given as the first argument, and serving until they are killed."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def serve(name, make_object):
    """Owns `name`, exports make_object(bus), prints READY once it can be called, and runs
    the main loop."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    owned = dbus.service.BusName(name, bus)
    exported = make_object(bus)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del owned, exported
