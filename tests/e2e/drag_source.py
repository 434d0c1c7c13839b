"""A small GTK window from which xdotool drags files, as a file manager would: it offers the URIs
given on its command line as text/uri-list. Prints "ready" once it is shown and "drag-end" when a
drag ends. Needs PyGObject with GTK 3 (python3-gi, gir1.2-gtk-3.0)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uris = sys.argv[1:]
window = Gtk.Window(title="drag-source")
window.set_default_size(100, 100)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda widget, context, selection, info, time: selection.set_uris(uris))
box.connect("drag-end", lambda *args: print("drag-end", flush=True))
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *args: print("ready", flush=True))
window.show_all()
Gtk.main()
