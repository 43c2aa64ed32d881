# A child that speaks the reply side of the protocol from a script, for the
# replies the real server never gives: garbled, oversized or misnumbered lines.
# VK_SCRIPTED_REPLIES holds one entry per request (counted across children in
# VK_STANDIN_STATE), separated by "|", the last one repeating:
#   ok            a proper reply with the request's number
#   garbled       a line that is no JSON, then nothing
#   oversized     a 2 MiB line, then nothing
#   deep          an object nested 10000 levels, then nothing
#   stale         a reply to the previous request number, then a proper reply
#   noid          a reply without a number
#   late:<s>      a proper reply after <s> seconds
import json
import os
import sys
import time

state = os.environ["VK_STANDIN_STATE"]
with open(os.path.join(state, "pids"), "a") as f:
    f.write("%d\n" % os.getpid())
sys.stdin.readline()
print(json.dumps({"status": "ready"}), flush=True)
plan = os.environ.get("VK_SCRIPTED_REPLIES", "ok").split("|")


def next_step():
    path = os.path.join(state, "calls")
    try:
        with open(path) as f:
            count = int(f.read() or "0")
    except FileNotFoundError:
        count = 0
    with open(path, "w") as f:
        f.write(str(count + 1))
    return plan[min(count, len(plan) - 1)]


for line in sys.stdin:
    request = json.loads(line)
    rid = request["id"]
    step = next_step()
    if step == "garbled":
        print("\x00{not json at all", flush=True)
    elif step == "oversized":
        print("x" * (2 << 20), flush=True)
    elif step == "deep":
        print("[" * 10000 + "]" * 10000, flush=True)
    elif step == "stale":
        print(json.dumps({"id": rid - 1, "text": "old answer"}), flush=True)
        print(json.dumps({"id": rid, "text": "answer"}), flush=True)
    elif step == "noid":
        print(json.dumps({"text": "whose answer"}), flush=True)
    else:
        if step.startswith("late:"):
            time.sleep(float(step[5:]))
        print(json.dumps({"id": rid, "text": "answer"}), flush=True)
