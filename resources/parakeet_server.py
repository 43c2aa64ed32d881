# The Local AI child: loads the speech model once, then answers one JSON line
# per request on standard output. Run with "python3 -u -c <this text>".
import json
import os
import shutil
import struct
import sys
import tempfile
import traceback

# Replies travel on a private copy of standard output; whatever the model's
# libraries print (Python or native code) lands on standard error instead of
# garbling the reply stream.
replies = os.fdopen(os.dup(1), "w", encoding="utf-8", buffering=1)
os.dup2(2, 1)
sys.stdout = sys.stderr


def send(obj):
    replies.write(json.dumps(obj, ensure_ascii=False) + "\n")
    replies.flush()


def silent_wav(path, samples):
    data = b"\x00\x00" * samples
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def load(config):
    import onnx_asr

    kwargs = {"providers": ["CPUExecutionProvider"]}
    if config.get("model_path"):
        kwargs["path"] = config["model_path"]
    return onnx_asr.load_model(config.get("model") or "nemo-parakeet-tdt-0.6b-v2", **kwargs)


def warm_up(model):
    # A folder of our own (mode 0700, unique name): no other user can plant
    # or swap the file we feed the model.
    folder = tempfile.mkdtemp(prefix="vantrel-kesto-parakeet-warmup-")
    try:
        path = os.path.join(folder, "vantrel-kesto-parakeet-warmup.wav")
        silent_wav(path, 1600)
        try:
            model.recognize(path)
        except Exception:
            pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    try:
        config = json.loads(sys.stdin.readline() or "{}")
        if not isinstance(config, dict):
            config = {}
        model = load(config)
    except BaseException:
        send({"error": "load_model failed: " + traceback.format_exc()})
        sys.exit(1)
    warm_up(model)
    send({"status": "ready"})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request_id = None
        try:
            request = json.loads(line)
            request_id = request.get("id")
            result = model.recognize(request["audio_path"])
            send({"id": request_id, "text": str(result).strip() if result else ""})
        except Exception as error:
            send({"id": request_id, "error": str(error) or type(error).__name__})


main()
