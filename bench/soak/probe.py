#!/usr/bin/python3
"""Asks a few endpoints again and again, each on its own thread and a fresh connection,
and records every answer: what a client saw during a fault drill.

    probe.py PORT OUTPUT_CSV TOKEN NAME=PATH@INTERVAL ...

Output lines: unix time (end of the request), name, status (0: no answer), milliseconds,
start of the body of answers that are not 200. Runs until SIGTERM.
"""
import http.client
import signal
import sys
import threading
import time

PORT, OUTPUT, TOKEN = int(sys.argv[1]), sys.argv[2], sys.argv[3]
TARGETS = []
for arg in sys.argv[4:]:
    name, rest = arg.split("=", 1)
    path, interval = rest.rsplit("@", 1)
    TARGETS.append((name, path, float(interval)))

stop = threading.Event()
lock = threading.Lock()
out = open(OUTPUT, "w", buffering=1)


def record(name, status, started, note=""):
    ended = time.time()
    note = note.replace(",", ";").replace("\n", " ")[:120]
    with lock:
        out.write(f"{ended:.3f},{name},{status},{(ended - started) * 1000:.0f},{note}\n")


def run(name, path, interval):
    headers = {"Authorization": "Bearer " + TOKEN} if "/track2/" in path else {}
    while not stop.is_set():
        started = time.time()
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
        try:
            conn.request("GET", path, headers=headers)
            reply = conn.getresponse()
            body = reply.read()
            record(name, reply.status, started, "" if reply.status == 200 else body[:120].decode(errors="replace"))
        except Exception as e:  # any failure to get an answer is what the client saw
            record(name, 0, started, type(e).__name__ + ": " + str(e))
        finally:
            conn.close()
        stop.wait(interval)


signal.signal(signal.SIGTERM, lambda *_: stop.set())
threads = [threading.Thread(target=run, args=t, daemon=True) for t in TARGETS]
for t in threads:
    t.start()
while not stop.is_set():
    stop.wait(0.5)
time.sleep(0.2)
out.flush()
