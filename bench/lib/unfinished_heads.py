"""Opens many connections that each send an unfinished request head of about 64 KiB, and
reports what the server answered and its resident memory before, while they are held and
after they close.

    unfinished_heads.py --port P --pid PID [--count 1000] [--kind tiny|wide]

tiny: "a:b" fields, which the server refuses at its field limit; wide: 99 fields of about
650 bytes, which it holds until the head time limit. Prints one JSON object.
"""
import argparse
import json
import resource
import socket
import time

from proc_status import rss_kb

HOST = "127.0.0.1"
HEAD_BYTES = 64 * 1024


def head_of(kind):
    """About 64 KiB of a head that never ends (no blank line)."""
    start = b"GET /api/config/networks HTTP/1.1\r\nHost: bench\r\n"
    if kind == "tiny":
        return start + b"a:b\r\n" * ((HEAD_BYTES - len(start)) // 5)
    return start + b"".join(b"X-Fill-%02d: " % i + b"v" * 639 + b"\r\n" for i in range(99))


def hold(port, pid, count, kind, settle=1.0):
    head = head_of(kind)
    before = rss_kb(pid)
    socks = [socket.create_connection((HOST, port)) for _ in range(count)]
    for s in socks:
        s.sendall(head)
    time.sleep(settle)
    during = rss_kb(pid)
    refused = 0
    for s in socks:
        try:
            refused += s.recv(4096, socket.MSG_DONTWAIT).startswith(b"HTTP/1.1 431 ")
        except OSError:
            pass
        s.close()
    time.sleep(2 * settle)
    return {
        "kind": kind,
        "connections": count,
        "head_bytes": len(head),
        "answered_431": refused,
        "rss_kb_before": before,
        "rss_kb_during": during,
        "rss_kb_after": rss_kb(pid),
    }


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, default=0)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--kind", choices=["tiny", "wide"], default="tiny")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(json.dumps(hold(args.port, args.pid, args.count, args.kind)))
