#!/usr/bin/python3
# A service for the tests' private session bus: owns NAME and serves, at PATH,
# INTERFACE with a readable uint32 property "version" of VERSION (how the
# WebExtensions portal and the native-messaging proxy say they are there), or
# only an unrelated interface when INTERFACE is "-" (a portal without
# WebExtensions). Prints "ready" once the name is owned; runs until killed.
# usage: bus_name_owner.py NAME PATH INTERFACE VERSION
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

name, path, interface, version = sys.argv[1:5]
served = interface if interface != "-" else "org.corvanthel.Test.Other"
xml = f'<node><interface name="{served}"><property name="version" type="u" access="read"/></interface></node>'
info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


def get_property(connection, sender, object_path, interface_name, property_name):
    return GLib.Variant("u", int(version))


def on_bus(connection, _name):
    connection.register_object(path, info, None, get_property, None)


def on_name(_connection, _name):
    print("ready", flush=True)


def on_lost(_connection, _name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
