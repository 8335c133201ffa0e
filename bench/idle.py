#!/usr/bin/python3
"""Idle keep-alive connections and unfinished heads against a running server.

1. Opens --idle connections in batches, asks each one request and keeps it open: counts
   the connections closed at accept (no answer), checks that all stay open, that a newcomer
   still gets every answer, and reports the server's threads, descriptors and resident
   memory before and with them (memory per idle connection).
2. Opens --heads connections that each send an unfinished head of about 64 KiB: once of
   tiny "a:b" fields (refused with 431 at the field limit) and once of 99 wide fields (held
   until the head time limit). Reports resident memory before, during and after each.
"""
import argparse
import resource
import selectors
import socket
import time

PATH = "/api/config/networks"


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def descriptors(pid):
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))


def snapshot(pid, label):
    rss, threads = status_of(pid)
    print(f"  {label}: RSS {rss / 1024:.1f} MiB, threads {threads}, descriptors {descriptors(pid)}", flush=True)
    return rss


def request(path=PATH):
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()


def read_reply(sock, deadline):
    """One whole reply (status, body) on a blocking socket, or (0, b"") when it ended first."""
    buf = b""
    sock.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, b""
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, b""
            body += chunk
        return status, body[:length]
    except (OSError, ValueError, IndexError):
        return 0, b""


def answer_all(socks, payload, timeout):
    """Sends payload on every socket and reads one reply from each; returns the statuses."""
    sel = selectors.DefaultSelector()
    pending = {}
    for s in socks:
        s.setblocking(False)
        try:
            s.sendall(payload)
        except OSError:
            continue
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    statuses = {}
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                statuses[s] = 0
                sel.unregister(s)
                del pending[s]
                continue
            buf = pending[s] + chunk
            pending[s] = buf
            head, sep, body = buf.partition(b"\r\n\r\n")
            if not sep:
                continue
            lines = head.split(b"\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(body) >= length:
                statuses[s] = int(lines[0].split()[1])
                sel.unregister(s)
                del pending[s]
    for s in pending:
        statuses[s] = 0
    sel.close()
    return statuses


def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.connect(("127.0.0.1", port))
    return s


def idle_phase(args):
    print(f"{args.idle} idle keep-alive connections (one request each, then kept open)", flush=True)
    before = snapshot(args.pid, "before")
    socks, unanswered = [], 0
    started = time.monotonic()
    for first in range(0, args.idle, args.batch):
        batch = [connect(args.port) for _ in range(min(args.batch, args.idle - first))]
        statuses = answer_all(batch, request(), 30)
        unanswered += sum(1 for s in batch if statuses.get(s) != 200)
        socks += batch
    print(f"  opened and answered in {time.monotonic() - started:.1f} s; "
          f"closed at accept or unanswered: {unanswered}", flush=True)
    time.sleep(1)
    held = snapshot(args.pid, f"with {len(socks)} idle")
    closed = sum(1 for s in socks if not still_open(s))
    print(f"  still open: {len(socks) - closed} of {len(socks)}", flush=True)
    print(f"  RSS per idle connection: {(held - before) * 1024 / max(1, len(socks)):.0f} bytes", flush=True)

    # A newcomer: several requests on one keep-alive connection and on fresh ones.
    answered, asked = 0, 0
    newcomer = connect(args.port)
    for path in [PATH, "/bench/not-found", PATH, "/api/config/token-list", PATH]:
        asked += 1
        newcomer.sendall(request(path))
        status, _ = read_reply(newcomer, time.monotonic() + 10)
        answered += status != 0
    newcomer.close()
    for _ in range(5):
        asked += 1
        c = connect(args.port)
        c.sendall(request())
        status, _ = read_reply(c, time.monotonic() + 10)
        answered += status != 0
        c.close()
    print(f"  newcomer: {answered} of {asked} requests answered", flush=True)

    for s in socks:
        s.close()
    time.sleep(2)
    snapshot(args.pid, "after closing them")
    return unanswered == 0 and closed == 0 and answered == asked


def head_phase(args, label, head):
    print(f"{args.heads} connections each holding an unfinished head: {label} ({len(head)} bytes sent)",
          flush=True)
    snapshot(args.pid, "before")
    socks = [connect(args.port) for _ in range(args.heads)]
    for s in socks:
        s.sendall(head)
    time.sleep(1)
    snapshot(args.pid, "during")
    refused = 0
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            refused += data.startswith(b"HTTP/1.1 431 ")
        except OSError:
            pass
    print(f"  answered 431 so far: {refused}", flush=True)
    for s in socks:
        s.close()
    time.sleep(2)
    snapshot(args.pid, "after closing them")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--idle", type=int, default=15000)
    ap.add_argument("--heads", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=500)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ok = idle_phase(args)

    start = f"GET {PATH} HTTP/1.1\r\nHost: bench\r\n".encode()
    tiny = start + b"a:b\r\n" * ((64 * 1024 - len(start)) // 5)
    wide = start
    for i in range(99):
        field = f"X-Fill-{i:02d}: ".encode()
        wide += field + b"v" * (650 - len(field)) + b"\r\n"
    head_phase(args, "tiny fields", tiny)
    head_phase(args, "99 wide fields", wide)
    print("PASS" if ok else "FAIL", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
