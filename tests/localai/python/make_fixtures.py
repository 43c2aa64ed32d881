#!/usr/bin/env python3
# Builds what the install tests serve, without any network:
#   runtime <out.tar.gz> <kind>   a tiny "Python runtime" archive; kind is
#       good       python/bin/python3 runs this machine's python3
#       old        python/bin/python3 says it is Python 3.9.0
#       noexe      no interpreter inside
#       dotdot     a member "../escaped"
#       absolute   a member "/tmp/<unique>/escaped"
#       linkout    a link python/lib/out -> /etc
#       linkup     a link python/up -> ../../..
#       writethru  a link python/dir -> .., then a file python/dir/x written through it
#       device     a fifo member
#   wheel <folder>                a stand-in "onnx-asr" wheel holding tests/localai/python/onnx_asr
import io
import os
import sys
import tarfile
import zipfile
import base64
import hashlib

HERE = os.path.dirname(os.path.abspath(__file__))


def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    tar.addfile(info)


def runtime(out, kind):
    with tarfile.open(out, "w:gz") as tar:
        d = tarfile.TarInfo("python")
        d.type = tarfile.DIRTYPE
        d.mode = 0o755
        tar.addfile(d)
        if kind == "good":
            add_file(tar, "python/bin/python3", b'#!/bin/sh\nexec /usr/bin/python3 "$@"\n', 0o755)
            add_link(tar, "python/bin/python3.11", "python3")
            add_file(tar, "python/lib/readme.txt", b"stand-in runtime\n")
            add_link(tar, "python/lib/readme-again.txt", "python/lib/readme.txt", tarfile.LNKTYPE)
        elif kind == "old":
            add_file(tar, "python/bin/python3", b"#!/bin/sh\necho 3.9.0\n", 0o755)
        elif kind == "noexe":
            add_file(tar, "python/lib/readme.txt", b"no interpreter\n")
        elif kind == "dotdot":
            add_file(tar, "python/../../escaped", b"x")
        elif kind == "absolute":
            add_file(tar, os.path.join(os.path.dirname(os.path.abspath(out)), "escaped"), b"x")
        elif kind == "linkout":
            add_link(tar, "python/lib/out", "/etc")
        elif kind == "linkup":
            add_link(tar, "python/up", "../../..")
        elif kind == "writethru":
            add_link(tar, "python/dir", "..")
            add_file(tar, "python/dir/x", b"x")
        elif kind == "device":
            info = tarfile.TarInfo("python/fifo")
            info.type = tarfile.FIFOTYPE
            tar.addfile(info)
        else:
            raise SystemExit("unknown kind " + kind)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def wheel(folder):
    dist = "onnx_asr-0.1.dist-info"
    files = {
        "onnx_asr/__init__.py": open(os.path.join(HERE, "onnx_asr", "__init__.py"), "rb").read(),
        dist + "/METADATA": b"Metadata-Version: 2.1\nName: onnx-asr\nVersion: 0.1\n",
        dist + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: vk-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    lines = [record_line(n, d) for n, d in files.items()] + [dist + "/RECORD,,"]
    files[dist + "/RECORD"] = ("\n".join(lines) + "\n").encode()
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, "onnx_asr-0.1-py3-none-any.whl"), "w") as z:
        for n, d in files.items():
            z.writestr(n, d)


if sys.argv[1] == "runtime":
    runtime(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "wheel":
    wheel(sys.argv[2])
