# Reads the focused control of the application with the process id given on
# the command line through AT-SPI, once, as a screen reader would, and prints
# it as one JSON object: its role, its text (none without one) and whether it
# says it is editable. Exits with status 1 when no control of that
# application has the focus. Each read is a process of its own: AT-SPI
# cannot be started twice in one process.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

pid = int(sys.argv[1])
desktop = Atspi.get_desktop(0)
for index in range(desktop.get_child_count()):
    application = desktop.get_child_at_index(index)
    if application is None or application.get_process_id() != pid:
        continue
    states = Atspi.StateSet.new([Atspi.StateType.FOCUSED])
    rule = Atspi.MatchRule.new(states, Atspi.CollectionMatchType.ALL, {}, Atspi.CollectionMatchType.NONE,
                               [], Atspi.CollectionMatchType.NONE, [], Atspi.CollectionMatchType.NONE, False)
    found = Atspi.Collection.get_matches(application, rule, Atspi.CollectionSortOrder.CANONICAL, 1, True)
    if not found:
        continue
    control = found[0]
    has_text = "Text" in control.get_interfaces()
    print(json.dumps({
        "role": control.get_role_name(),
        "text": Atspi.Text.get_text(control, 0, Atspi.Text.get_character_count(control)) if has_text else None,
        "editable": control.get_state_set().contains(Atspi.StateType.EDITABLE),
    }))
    sys.exit(0)
sys.exit(1)
