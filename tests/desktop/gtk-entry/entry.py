# A GTK text entry that types through IBus's GTK module: it writes every
# pre-edit text it is shown to <preedit-log>, one per line, and its whole
# text to <text-file> after every change. With --unfocused-from-right-alt
# the entry gives up the focus when right Alt goes down, to nothing in the
# window, and takes it back (caret and text as they were) with the next key:
# as a dictation begins, Accessibility finds no focused control there, as in
# programs slow to tell it, and the typed drafts still go into the entry.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

preedit_log, text_file = sys.argv[1], sys.argv[2]
unfocused_from_right_alt = "--unfocused-from-right-alt" in sys.argv[3:]
right_alt = 108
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
# At the window's left, so that the entry's text ends towards the window's
# right edge. Never focused: a focused button takes no typed drafts.
elsewhere = Gtk.Button(label="-")
if unfocused_from_right_alt:
    box = Gtk.Box()
    box.pack_start(elsewhere, False, False, 0)
    box.pack_start(entry, True, True, 0)
    window.add(box)
else:
    window.add(entry)
window.connect("destroy", Gtk.main_quit)


def on_key_press(_window, event):
    if not unfocused_from_right_alt:
        return False
    # Right Alt, whatever the layout makes of it.
    if event.hardware_keycode == right_alt:
        window.set_focus(None)
    elif window.get_focus() is not entry and Gdk.keyval_to_unicode(event.keyval):
        # A key that types: the window hands it on to the entry once it has the focus.
        entry.grab_focus_without_selecting()
    return False


window.connect("key-press-event", on_key_press)
window.show_all()
entry.grab_focus()
Gtk.main()
