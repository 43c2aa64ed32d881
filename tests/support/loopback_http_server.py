#!/usr/bin/env python3
# A private HTTP server for the tests: serves the files of one folder on
# 127.0.0.1 at a free port, and prints "port <n>" once it listens.
# Answers "Range: bytes=<from>-" with 206 unless the query says "norange".
# Query words change the answer for that request:
#   cut=<n>     send the full headers, then only <n> body bytes, then close
#   stall       send the headers, then nothing until the client gives up
#   norange     ignore a Range header
#   status=<n>  answer with that status and a short text
# Every request is appended to <folder>/../requests.log as "<path> <range from or ->".
import http.server
import os
import sys
import time
import urllib.parse

ROOT = os.path.abspath(sys.argv[1])
LOG = os.path.join(os.path.dirname(ROOT), "requests.log")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        words = set(url.query.split("&"))
        rng = self.headers.get("Range")
        start = 0
        if rng and rng.startswith("bytes=") and rng.endswith("-") and "norange" not in words:
            start = int(rng[len("bytes="):-1])
        with open(LOG, "a") as log:
            log.write("%s %s\n" % (url.path, start if rng else "-"))
        if "status" in query:
            self.send_text(int(query["status"][0]), "status\n")
            return
        path = os.path.normpath(os.path.join(ROOT, urllib.parse.unquote(url.path).lstrip("/")))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.send_text(404, "not found\n")
            return
        with open(path, "rb") as f:
            body = f.read()
        if start > len(body):
            self.send_text(416, "range not satisfiable\n")
            return
        status = 206 if start > 0 else 200
        part = body[start:]
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(part)))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if "stall" in words:
            time.sleep(30)
            return
        if "cut" in query:
            part = part[: int(query["cut"][0])]
        self.wfile.write(part)
        self.wfile.flush()
        self.close_connection = True

    def send_text(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
# Ends with the test: when its input closes.
import threading
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
