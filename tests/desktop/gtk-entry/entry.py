# A GTK text entry that types through IBus's GTK module: it writes every
# pre-edit text it is shown to <preedit-log>, one per line, and its whole
# text to <text-file> after every change.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

preedit_log, text_file = sys.argv[1], sys.argv[2]
log = open(preedit_log, "a", buffering=1, encoding="utf-8")


def on_preedit(_entry, text):
    log.write(text.replace("\n", " ") + "\n")


def on_changed(entry):
    temporary = text_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(entry.get_text())
    os.replace(temporary, text_file)


window = Gtk.Window(title="Vantrel Kesto entry")
window.set_default_size(400, 60)
entry = Gtk.Entry()
entry.connect("preedit-changed", on_preedit)
entry.connect("changed", on_changed)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
Gtk.main()
