#!/usr/bin/python3
"""Opens and closes connections at a steady rate: each one sends a single request with
"Connection: close", reads the answer to the end and closes.

    churn.py PORT RATE SECONDS REQUESTS_FILE [TOKEN]

REQUESTS_FILE holds one request per line (METHOD PATH [BODY]). Prints the counts of
answers by status, the failures by kind and the achieved rate; SIGTERM or SIGINT ends
the run early with the same summary.
"""
import asyncio
import collections
import signal
import sys
import time

PORT, RATE, SECONDS, REQUESTS_FILE = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
TOKEN = sys.argv[5] if len(sys.argv) > 5 else ""
TIMEOUT = 15.0
MAX_IN_FLIGHT = 4000

statuses = collections.Counter()
failures = collections.Counter()
samples = []
slowest = 0.0


def build_requests():
    out = []
    for line in open(REQUESTS_FILE):
        parts = line.strip().split(None, 2)
        if len(parts) < 2:
            continue
        method, path = parts[0], parts[1]
        body = parts[2].encode() if len(parts) > 2 else b""
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n"
        if "/track2/" in path:
            head += f"Authorization: Bearer {TOKEN}\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        out.append(head.encode() + b"\r\n" + body)
    return out


async def one(raw):
    global slowest
    started = time.monotonic()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", PORT), TIMEOUT)
        writer.write(raw)
        reply = await asyncio.wait_for(reader.read(), TIMEOUT)
        if not reply.startswith(b"HTTP/1.1 "):
            failures["no answer" if not reply else "malformed answer"] += 1
            return
        status = int(reply[9:12])
        statuses[status] += 1
        if not 200 <= status <= 299 and len(samples) < 8:
            head, _, body = reply.partition(b"\r\n\r\n")
            samples.append((head.split(b"\r\n")[0] + b" " + body[:160]).decode(errors="replace"))
    except asyncio.TimeoutError:
        failures["timeout"] += 1
    except ConnectionRefusedError:
        failures["refused"] += 1
    except ConnectionResetError:
        failures["reset"] += 1
    except OSError as e:
        failures[type(e).__name__ + " " + str(e.errno)] += 1
    finally:
        slowest = max(slowest, time.monotonic() - started)
        if writer is not None:
            writer.close()


async def main():
    requests = build_requests()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    tasks = set()
    started = time.monotonic()
    launched = 0
    skipped = 0
    while not stop.is_set():
        elapsed = time.monotonic() - started
        if elapsed >= SECONDS:
            break
        due = int(elapsed * RATE) - launched
        for _ in range(max(0, due)):
            if len(tasks) >= MAX_IN_FLIGHT:
                skipped += 1
            else:
                task = asyncio.create_task(one(requests[launched % len(requests)]))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
            launched += 1
        await asyncio.sleep(0.005)
    if tasks:
        await asyncio.wait(tasks, timeout=TIMEOUT + 1)
    elapsed = time.monotonic() - started
    total = sum(statuses.values())
    opened = launched - skipped
    print(f"churn: {opened} connections in {elapsed:.0f} s ({opened / elapsed:.0f}/s), {total} answered")
    print("churn status counts: " + " ".join(f"{k}={v}" for k, v in sorted(statuses.items())))
    print("churn failures: " + (" ".join(f"{k!r}={v}" for k, v in failures.items()) or "none"))
    print(f"churn not opened, {MAX_IN_FLIGHT} already in flight: {skipped}")
    print(f"churn slowest connection: {slowest * 1000:.0f} ms")
    for s in samples:
        print("churn non-2xx sample: " + s)


asyncio.run(main())
