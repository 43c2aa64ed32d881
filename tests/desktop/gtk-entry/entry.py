# A GTK text entry that types through IBus's GTK module: it writes every
# pre-edit text it is shown to <preedit-log>, one per line, and its whole
# text to <text-file> after every change. With --unfocused-from-right-alt
# the entry gives up the focus when right Alt goes down, to nothing in the
# window, and takes it back (caret and text as they were) with the next key:
# as a dictation begins, Accessibility finds no focused control there, as in
# programs slow to tell it, and the typed drafts still go into the entry.
# With --focus-button a button beside the entry has the focus at first (Tab
# moves it on). With --paste-after-ms N the entry pastes N ms after Ctrl+V, as
# a slow or remote program does, handling other events meanwhile. With
# --paste-through-helper it reads what it pastes through a helper program of
# its own (Tk's wish, whose window says nothing of its process), as programs
# reading the clipboard through xclip or xsel do.
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

preedit_log, text_file = sys.argv[1], sys.argv[2]
options = sys.argv[3:]
unfocused_from_right_alt = "--unfocused-from-right-alt" in options
focus_button = "--focus-button" in options
paste_after_ms = int(options[options.index("--paste-after-ms") + 1]) if "--paste-after-ms" in options else 0
paste_through_helper = "--paste-through-helper" in options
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
# right edge. Focused only with --focus-button: a focused button takes no
# typed drafts.
elsewhere = Gtk.Button(label="-")
if unfocused_from_right_alt or focus_button:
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

own_paste = False


def paste_own_way(entry_):
    global own_paste
    if own_paste:
        return
    entry_.stop_emission_by_name("paste-clipboard")
    if paste_through_helper:
        helper = subprocess.run(["wish"], input="puts -nonewline [clipboard get]; exit\n",
                                capture_output=True, text=True, timeout=20)
        if helper.returncode == 0:
            position = entry_.get_position()
            entry_.insert_text(helper.stdout, position)
            entry_.set_position(position + len(helper.stdout))
        return

    def later():
        global own_paste
        own_paste = True
        entry_.paste_clipboard()
        own_paste = False
        return False

    GLib.timeout_add(paste_after_ms, later)


if paste_after_ms > 0 or paste_through_helper:
    entry.connect("paste-clipboard", paste_own_way)
window.show_all()
if focus_button:
    elsewhere.grab_focus()
else:
    entry.grab_focus()
Gtk.main()
