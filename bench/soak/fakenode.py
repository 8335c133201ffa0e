#!/usr/bin/python3
"""Stands between the server and the dev node and misbehaves on request.

    fakenode.py LISTEN_PORT NODE_PORT MODE_FILE

Each JSON-RPC call reads MODE_FILE: "pass" forwards it to the node, "slow" waits
SLOW_SECONDS (default 15) before forwarding, "garbage" answers 200 with bytes that are not
JSON. Killing the process stands for a node that is down.
"""
import http.client
import http.server
import os
import sys
import time

LISTEN_PORT, NODE_PORT, MODE_FILE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
SLOW_SECONDS = float(os.environ.get("SLOW_SECONDS", "15"))


def mode():
    try:
        with open(MODE_FILE) as f:
            return f.read().strip()
    except OSError:
        return "pass"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        current = mode()
        print(f"{time.time():.3f} {current}", flush=True)  # one line per call: the node's load
        if current == "garbage":
            return self.answer(200, b"\x00\xff<html>node exploded}{\n")
        if current == "slow":
            time.sleep(SLOW_SECONDS)
        node = http.client.HTTPConnection("127.0.0.1", NODE_PORT, timeout=30)
        try:
            node.request("POST", "/", body, {"Content-Type": "application/json"})
            reply = node.getresponse()
            self.answer(reply.status, reply.read())
        except OSError:
            self.answer(502, b"node unreachable")
        finally:
            node.close()

    def answer(self, status, payload):
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            pass  # the server gave up on this call


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


Server(("127.0.0.1", LISTEN_PORT), Handler).serve_forever()
