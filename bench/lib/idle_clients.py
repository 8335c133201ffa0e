"""Holds many idle keep-alive connections to a server and reports what it kept, what a client
that connects after them gets, and what the idle connections cost the server process.

    idle_clients.py --port P --pid PID [--count 15000] [--path /api/config/networks]
                    [--newcomer-path /api/v1/blocks/138/1] [--hold 5]

Each connection asks PATH once and then stays open and silent (an idle keep-alive client).
A connection the server closes before answering counts as closed at accept. Then a newcomer
asks NEWCOMER_PATH 20 times on one connection and once on each of 5 fresh connections. The
server's threads, resident memory and descriptors are read from /proc before and while the
connections are held. Prints one JSON object.
"""
import argparse
import asyncio
import json
import os
import resource
import time

HOST = "127.0.0.1"


def process_figures(pid):
    figures = {"threads": 0, "rss_kb": 0}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                figures["threads"] = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                figures["rss_kb"] = int(line.split()[1])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


async def ask(reader, writer, path):
    """One GET on an open connection; returns the status, or 0 when the server closed it."""
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    await reader.readexactly(length)
    return int(head.split(b" ", 2)[1])


async def open_idle(path, port, limit):
    """Connects, asks once; returns the open connection, "closed" or "unconnected"."""
    async with limit:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 30)
        except (OSError, asyncio.TimeoutError):
            return "unconnected"
        try:
            await asyncio.wait_for(ask(reader, writer, path), 30)
            return reader, writer
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError):
            writer.close()
            return "closed"


def still_open(conn):
    reader, writer = conn
    return not reader.at_eof() and not writer.is_closing()


async def newcomer(path, port):
    """Answers with status 200 that a client connecting now gets, out of 25 requests."""
    answered = 0
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
        for _ in range(20):
            answered += await asyncio.wait_for(ask(reader, writer, path), 10) == 200
        writer.close()
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError):
        pass
    for _ in range(5):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
            answered += await asyncio.wait_for(ask(reader, writer, path), 10) == 200
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError):
            pass
    return answered


async def main(args):
    before = process_figures(args.pid)
    limit = asyncio.Semaphore(500)  # connections being opened at once
    started = time.monotonic()
    results = await asyncio.gather(*(open_idle(args.path, args.port, limit) for _ in range(args.count)))
    opened_s = time.monotonic() - started
    conns = [r for r in results if isinstance(r, tuple)]
    await asyncio.sleep(args.hold)
    held = [c for c in conns if still_open(c)]
    holding = process_figures(args.pid)
    answered = await newcomer(args.newcomer_path, args.port)
    held_after = sum(still_open(c) for c in held)
    for _, writer in conns:
        writer.close()
    rss_delta = holding["rss_kb"] - before["rss_kb"]
    print(json.dumps({
        "asked": args.count,
        "held": len(held),
        "held_after_newcomer": held_after,
        "closed_before_answer": results.count("closed"),
        "closed_while_idle": len(conns) - len(held),
        "unconnected": results.count("unconnected"),
        "open_seconds": round(opened_s, 1),
        "newcomer_answers": answered,
        "newcomer_asked": 25,
        "before": before,
        "holding": holding,
        "rss_bytes_per_held": round(rss_delta * 1024 / len(held)) if held else None,
    }))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--count", type=int, default=15000)
    parser.add_argument("--path", default="/api/config/networks")
    parser.add_argument("--newcomer-path", default="/api/v1/blocks/138/1")
    parser.add_argument("--hold", type=float, default=5)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(args))
