# Our stand-in for the recognition package, for tests only: the same two calls,
# answered from the WAV it is given. What it does is set by the test:
#   VK_STANDIN_LOAD       ok | fail | hang | crash
#   VK_STANDIN_RECOGNIZE  comma list, one entry per request in order (across
#                         restarts), the last one repeating: text | empty |
#                         error | hang | crash | slow:<seconds> | warn
#   VK_STANDIN_TEXT       the transcript to give (else "<n> samples")
#   VK_STANDIN_STATE      a folder of the test's own for the request count and
#                         what the stand-in saw
import os
import sys
import time
import warnings
import wave

WARMUP_NAME = "vantrel-kesto-parakeet-warmup.wav"


def _state(name):
    return os.path.join(os.environ["VK_STANDIN_STATE"], name)


def _record(name, text):
    with open(_state(name), "a", encoding="utf-8") as f:
        f.write(text + "\n")


def _next_behaviour():
    plan = os.environ.get("VK_STANDIN_RECOGNIZE", "text").split(",")
    try:
        with open(_state("calls")) as f:
            count = int(f.read() or "0")
    except FileNotFoundError:
        count = 0
    with open(_state("calls"), "w") as f:
        f.write(str(count + 1))
    return plan[min(count, len(plan) - 1)]


def _misbehave(behaviour, message, exit_status):
    """Fails, hangs or dies as the test asked; returns for anything else."""
    if behaviour in ("error", "fail"):
        raise RuntimeError(message)
    if behaviour == "hang":
        time.sleep(3600)
    if behaviour == "crash":
        os._exit(exit_status)


class _Model:
    def __init__(self, name, providers):
        self.name = name
        self.providers = providers

    def recognize(self, path):
        folder = os.path.dirname(path)
        if os.path.basename(path) == WARMUP_NAME:
            mode = os.stat(folder).st_mode & 0o777
            _record("warmups", "%o %s" % (mode, folder))
            return ""
        with wave.open(path, "rb") as w:
            frames = w.getnframes()
            rate = w.getframerate()
        _record("requests", "%d %d %o" % (frames, rate, os.stat(folder).st_mode & 0o777))
        behaviour = _next_behaviour()
        _misbehave(behaviour, "stand-in recognition failed", 3)
        if behaviour.startswith("slow:"):
            time.sleep(float(behaviour[5:]))
        if behaviour == "warn":
            warnings.warn("stand-in warning\nsecond line")
        if behaviour == "empty":
            return ""
        return os.environ.get("VK_STANDIN_TEXT", "%d samples" % frames)


def load_model(name, path=None, providers=None):
    behaviour = os.environ.get("VK_STANDIN_LOAD", "ok")
    _record("pids", str(os.getpid()))
    _record("loads", "%s %s" % (name, ",".join(providers or [])))
    _misbehave(behaviour, "stand-in model missing", 4)
    return _Model(name, providers)
