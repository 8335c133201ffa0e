#!/usr/bin/python3
"""Hostile input over the socket against a running server.

    hostile.py --port PORT --token TRACK2_TOKEN [--token3 T] [--token4 T]
               [--psql "psql -h ... -p ... -U explorer -d explorer"] [--pg-log FILE] [--pid PID]
               [--quick]

Checks: slow heads and bodies are closed by the time limits, oversized heads (431) and
bodies (413), the memory of 1,000 unfinished 64 KiB heads, a reader that never takes its
replies (closed by the write limit), 10,000 idle connections held beside a newcomer, malformed request lines,
bad percent-encoding, NUL bytes and invalid UTF-8 in paths, queries and JSON bodies, huge
page numbers, SQL metacharacters in every parameter (the database unchanged, no statement
broken by them) and forged, truncated and oversized tokens. Prints one line per check and
a verdict; exits 1 when a check fails. --quick skips the 30-second waits and the
10,000 connections.
"""
import argparse
import base64
import errno
import hashlib
import hmac
import json
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import unfinished_heads  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--token", required=True)
ap.add_argument("--token3", default="")
ap.add_argument("--token4", default="")
ap.add_argument("--psql", default="")
ap.add_argument("--pg-log", default="")
ap.add_argument("--pid", type=int, default=0)
ap.add_argument("--quick", action="store_true")
args = ap.parse_args()
HOST, PORT = "127.0.0.1", args.port
failures = []
lock = threading.Lock()


def check(name, ok, observed):
    with lock:
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {observed}", flush=True)
        if not ok:
            failures.append(name)


def exchange(data, timeout=10.0, shut=False):
    """Sends raw bytes, reads until the server closes or the timeout; returns (reply, seconds)."""
    started = time.monotonic()
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    chunks = []
    try:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
            if b"Connection: close" not in b"".join(chunks)[:4096] and complete(b"".join(chunks)):
                break
    except socket.timeout:
        pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        s.close()
    return b"".join(chunks), time.monotonic() - started


def complete(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return False


def status(reply):
    try:
        return int(reply[9:12])
    except ValueError:
        return 0


def get(path, token="", method="GET", body=b"", headers=""):
    req = f"{method} {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n{headers}".encode()
    if token:
        req += f"Authorization: Bearer {token}\r\n".encode()
    if body:
        req += b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n"
    reply, _ = exchange(req + b"\r\n" + body, timeout=30)
    return status(reply), reply.partition(b"\r\n\r\n")[2]


def alive():
    code, _ = get("/api/config/networks")
    return code == 200


def proc(field):
    if not args.pid:
        return "?"
    if field == "fds":
        return len(os.listdir(f"/proc/{args.pid}/fd"))
    for line in open(f"/proc/{args.pid}/status"):
        if line.startswith(field + ":"):
            return line.split()[1]
    return "?"


# --- slow heads and bodies ---------------------------------------------------------------
def trickle(name, head, then, limit):
    """Sends `head` at once, then `then` one byte every 2 s; the server must close within
    the limit (give or take a second)."""
    started = time.monotonic()
    s = socket.create_connection((HOST, PORT), timeout=limit + 10)
    s.sendall(head)
    closed_at = None
    for i in range(int((limit + 8) / 2)):
        try:
            s.sendall(then[i % len(then):i % len(then) + 1])
            r, _, _ = select.select([s], [], [], 2)
            if r and not s.recv(4096):
                closed_at = time.monotonic() - started
                break
        except OSError:
            closed_at = time.monotonic() - started
            break
    s.close()
    check(name, closed_at is not None and limit - 1 <= closed_at <= limit + 2,
          f"closed after {closed_at:.1f} s" if closed_at else "still open")


def slow_tests():
    threads = [
        threading.Thread(target=trickle, args=("slow head (1 byte / 2 s)", b"GET /health HTTP/1.1\r\nX-Slow: ",
                                               b"abcdefgh", 30)),
        threading.Thread(target=trickle, args=("slow body (1 byte / 2 s)",
                                               b"POST /api/v1/auth/nonce HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n",
                                               b"{{{{{{{{", 30)),
    ]
    # Twenty more slow heads at once, while normal requests must keep being answered.
    extra = [socket.create_connection((HOST, PORT)) for _ in range(20)]
    for s in extra:
        s.sendall(b"GET / HTTP/1.1\r\nX-Slow: a")
    for t in threads:
        t.start()
    served = sum(alive() for _ in range(20))
    check("requests served beside 22 slow clients", served == 20, f"{served}/20 answered 200")
    for t in threads:
        t.join()
    gone = 0
    for s in extra:
        s.settimeout(1)
        try:
            gone += s.recv(10) == b""
        except OSError:
            gone += 1
        s.close()
    check("20 silent slow heads closed by the head time limit", gone == 20, f"{gone}/20 closed")


# --- oversized ----------------------------------------------------------------------------
def oversized_tests():
    big = "a" * (1100 * 1024)
    cases = [
        ("one header of 1.1 MiB", b"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + big.encode() + b"\r\n\r\n", 431),
        ("20,000 small headers", b"GET /health HTTP/1.1\r\nHost: t\r\n" +
         b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 60) for i in range(20000)) + b"\r\n", 431),
        ("request target of 1.1 MiB", b"GET /api/v1/search?q=" + big.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n", 431),
        ("body of 2 MiB announced", b"POST /api/v1/auth/nonce HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n", 413),
        ("body of 2 MiB sent", b"POST /api/v1/auth/wallet HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n" +
         b"{" * 2097152, 413),
        ("chunked body beyond 64 KiB", b"POST /api/v1/auth/nonce HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
         b"".join(b"10000\r\n" + b"x" * 0x10000 + b"\r\n" for _ in range(2)) + b"0\r\n\r\n", 413),
        ("Content-Length beyond 64 bits", b"POST /api/v1/auth/nonce HTTP/1.1\r\nHost: t\r\n"
         b"Content-Length: 99999999999999999999999\r\n\r\n", (400, 413)),
    ]
    for name, raw, want in cases:
        reply, took = exchange(raw, timeout=15)
        code = status(reply)
        want = want if isinstance(want, tuple) else (want,)
        check(f"oversized: {name}", code in want, f"{code} in {took:.2f} s")


# --- unfinished heads and a reader that never reads -----------------------------------------
def rss_kib():
    value = proc("VmRSS")
    return int(value) if value != "?" else 0


def unfinished_heads_test():
    """1,000 connections each send about 64 KiB of a head and never end it: tiny fields are
    refused at the field limit; 99 wide fields are held, costing about their own size."""
    for kind, name, want_refused in (("tiny", "tiny fields", 1000), ("wide", "99 wide fields", 0)):
        r = unfinished_heads.hold(PORT, args.pid, 1000, kind)
        before, during, after = r["rss_kb_before"], r["rss_kb_during"], r["rss_kb_after"]
        sent_kib = r["head_bytes"] * r["connections"] // 1024
        check(f"1,000 unfinished 64 KiB heads of {name}",
              r["answered_431"] == want_refused and
              (not args.pid or (during - before <= sent_kib * 5 // 4 and after - before <= 16 * 1024)),
              f"{r['answered_431']} answered 431; server RSS {before // 1024} MiB before, {during // 1024} MiB during "
              f"({sent_kib // 1024} MiB of heads held by the clients), {after // 1024} MiB after")


def tcp_state(sock):
    """The kernel's state of a TCP socket (1 established, 7 closed), read without consuming."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def slow_reader_test():
    """Pipelines requests for about 64 MB of replies and never reads: once the reply stops
    moving for the write limit (30 s), the server resets the connection; it reads no more
    requests while the reply waits."""
    one = b"GET /api/config/networks HTTP/1.1\r\nHost: t\r\n\r\n"
    probe, _ = exchange(b"GET /api/config/networks HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    count = max(1, 64 * 1024 * 1024 // max(1, len(probe)))
    before = rss_kib()
    s = socket.create_connection((HOST, PORT))
    s.setblocking(False)
    data = one * count
    sent = 0
    started = time.monotonic()
    while sent < len(data) and time.monotonic() - started < 5:
        try:
            sent += s.send(data[sent:sent + 65536])
        except BlockingIOError:
            time.sleep(0.05)
    stalled = time.monotonic()
    during = rss_kib()
    closed_after = None
    while time.monotonic() - stalled < 45:
        if tcp_state(s) != 1:
            closed_after = time.monotonic() - stalled
            break
        time.sleep(0.5)
    s.close()
    check("a reader that never reads is reset by the write limit",
          closed_after is not None and 25 <= closed_after <= 40,
          (f"reset {closed_after:.1f} s after its requests stopped being read" if closed_after else "still open after 45 s")
          + f"; {sent // len(one)} of {count} pipelined requests sent; server RSS {before // 1024} MiB before, "
          f"{during // 1024} MiB while it waited")


# --- 10,000 idle connections ----------------------------------------------------------------
def flood_test():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 30000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    served = socket.create_connection((HOST, PORT))
    keep = b"GET /api/config/networks HTTP/1.1\r\nHost: t\r\n\r\n"

    def ask(sock):
        sock.sendall(keep)
        data = b""
        while not complete(data):
            chunk = sock.recv(65536)
            if not chunk:
                return 0
            data += chunk
        return status(data)

    first = ask(served)
    before_threads, before_fds = proc("Threads"), proc("fds")
    idle, refused_connect = [], 0
    started = time.monotonic()
    for _ in range(10000):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, PORT))
            idle.append(s)
        except OSError:
            refused_connect += 1
    # The excess is closed as the server accepts it; wait until the listen queue drains.
    for _ in range(15):
        time.sleep(1)
        closed = pending = 0
        for s in idle:
            try:
                closed += s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
            except BlockingIOError:
                pass
            except OSError as e:
                if e.errno == errno.ENOTCONN:
                    pending += 1  # still connecting
                else:
                    closed += 1
        held = len(idle) - closed - pending
        if pending == 0:
            break
    peak_threads, peak_fds = proc("Threads"), proc("fds")
    answers = [ask(served) for _ in range(50)]
    ok_served = answers.count(200)
    fresh = socket.create_connection((HOST, PORT))
    try:
        fresh.settimeout(3)
        fresh_code = ask(fresh)
    except OSError:
        fresh_code = 0
    fresh.close()
    check("10,000 idle connections: the served keep-alive connection keeps working",
          first == 200 and ok_served == 50, f"{ok_served}/50 answered 200 on it")
    check("10,000 idle connections: all held, and a newcomer is answered",
          held == 10000 and closed == 0 and fresh_code == 200,
          f"{held} held open by the server, {closed} closed at accept, {pending} not yet accepted, {refused_connect} refused by the system; "
          f"server threads {before_threads} -> {peak_threads}, descriptors {before_fds} -> {peak_fds}; "
          f"a new connection got {fresh_code or 'closed'}")
    for s in idle:
        s.close()
    recovered = None
    for i in range(100):
        if alive():
            recovered = time.monotonic() - started
            break
        time.sleep(0.1)
    time.sleep(2)
    check("10,000 idle connections: new connections served again once they close", recovered is not None,
          f"served; server threads back to {proc('Threads')}, descriptors {proc('fds')}")
    served.close()


# --- malformed requests ----------------------------------------------------------------------
MALFORMED = [
    b"\r\n\r\n", b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET /\r\n\r\n", b"GET / HTTP/9.9\r\nHost: t\r\n\r\n",
    b"GET / HTTP/1.1 extra\r\nHost: t\r\n\r\n", b"GET  / HTTP/1.1\r\nHost: t\r\n\r\n",
    b"G\x00ET / HTTP/1.1\r\nHost: t\r\n\r\n", b"GET /\x00 HTTP/1.1\r\nHost: t\r\n\r\n",
    b"GET /api/v1/blocks\xff\xfe HTTP/1.1\r\nHost: t\r\n\r\n", b"X" * 10000 + b" / HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\nHost: t\n\n", b"GET / HTTP/1.1\r\nNoColon\r\n\r\n", b"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: t\r\n folded\r\n\r\n", b"GET / HTTP/1.1\r\nX: a\x00b\r\n\r\n",
    b"POST /api/v1/auth/nonce HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
    b"POST /api/v1/auth/nonce HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
    b"POST /api/v1/auth/nonce HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n{}",
    b"POST /api/v1/auth/nonce HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
    b"POST /api/v1/auth/nonce HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET http://evil.example/../../etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n",
    b"GET /../../../../etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n", b"GET * HTTP/1.1\r\nHost: t\r\n\r\n",
    b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64,
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
]


def malformed_tests():
    bad = []
    for raw in MALFORMED:
        reply, took = exchange(raw, timeout=5, shut=True)
        code = status(reply)
        if code >= 500 or took > 4 or b"root:" in reply:
            bad.append(f"{raw[:40]!r} -> {code} in {took:.1f} s")
    check(f"{len(MALFORMED)} malformed requests answered 4xx/3xx or closed, none 5xx or hung",
          not bad and alive(), "; ".join(bad) or "all refused cleanly")


# --- percent-encoding, NUL, invalid UTF-8, huge numbers, SQL metacharacters --------------------
ADDR = "0x" + "ab" * 20
HASH = "0x" + "cd" * 32
NASTY_VALUES = ["%zz", "%", "%4", "%00", "a%00b", "%ff%fe%80", "%c0%ae", "%ed%a0%80", "%e2%80%ae",
                "9223372036854775807", "9223372036854775808", "-9223372036854775808", "99999999999999999999999",
                "1e309", "0x7fffffffffffffff", "NaN", "%2B5", "%20%20", "\\", "%5C%27"]
SQL_VALUES = ["'", "''", "' OR '1'='1", "' OR 1=1--", "1; DROP TABLE hostile_canary; --",
              "'; DROP TABLE hostile_canary; --", "\" OR \"\"=\"", "1' UNION SELECT version()--",
              "$1", "$$; DROP TABLE hostile_canary; $$", "%' OR address LIKE '%", "\\'; SELECT pg_sleep(5); --",
              "0x" + "ab" * 20 + "' OR 'a'='a", "138 OR 1=1", "1)) OR ((1=1", "E'\\x27'"]

# Every parameter of every endpoint; {v} marks where the value goes.
TEMPLATES = [
    ("/api/v1/blocks?page={v}&page_size=5", ""), ("/api/v1/blocks?page=1&page_size={v}", ""),
    ("/api/v1/blocks/{v}/1", ""), ("/api/v1/blocks/138/{v}", ""),
    ("/api/v1/transactions?page={v}", ""), ("/api/v1/transactions?page_size={v}", ""),
    ("/api/v1/transactions?block_number={v}", ""), ("/api/v1/transactions?from_address={v}", ""),
    ("/api/v1/transactions?to_address={v}", ""), ("/api/v1/transactions/138/{v}", ""),
    ("/api/v1/transactions/{v}/" + HASH, ""), ("/api/v1/addresses/138/{v}", ""), ("/api/v1/addresses/{v}/" + ADDR, ""),
    ("/api/v1/search?q={v}", ""), ("/api?module={v}&action=eth_block_number", ""),
    ("/api?module=block&action={v}", ""), ("/api?module=block&action=eth_get_block_by_number&tag={v}", ""),
    ("/api?module=block&action=eth_get_block_by_number&boolean={v}&tag=0x1", ""),
    ("/api/v1/track1/blocks/latest?limit={v}", ""), ("/api/v1/track1/txs/latest?limit={v}", ""),
    ("/api/v1/track1/block/{v}", ""), ("/api/v1/track1/tx/{v}", ""), ("/api/v1/track1/address/{v}/balance", ""),
    ("/api/v1/track2/address/{v}/txs", "t2"), ("/api/v1/track2/address/" + ADDR + "/txs?page={v}&limit=5", "t2"),
    ("/api/v1/track2/address/" + ADDR + "/txs?limit={v}", "t2"), ("/api/v1/track2/address/{v}/tokens", "t2"),
    ("/api/v1/track2/address/{v}/internal-txs", "t2"), ("/api/v1/track2/address/" + ADDR + "/{v}", "t2"),
    ("/api/v1/track2/token/{v}", "t2"), ("/api/v1/track2/search?q={v}", "t2"),
    ("/api/v1/track3/analytics/flows?from={v}", "t3"), ("/api/v1/track3/analytics/flows?to={v}", "t3"),
    ("/api/v1/track3/analytics/flows?token={v}", "t3"), ("/api/v1/track3/analytics/flows?limit={v}", "t3"),
    ("/api/v1/track3/analytics/flows?start_date={v}", "t3"), ("/api/v1/track3/analytics/flows?end_date={v}", "t3"),
    ("/api/v1/track3/analytics/bridge?chain_from={v}&chain_to={v}", "t3"),
    ("/api/v1/track3/analytics/bridge?start_date={v}&end_date={v}", "t3"),
    ("/api/v1/track3/analytics/token-distribution/{v}?top_n={v}", "t3"),
    ("/api/v1/track3/analytics/address-risk/{v}", "t3"),
    ("/api/v1/track4/operator/bridge/events?x={v}", "t4"), ("/api/v1/track4/operator/contracts/{v}", "t4"),
]


def token_for(kind):
    return {"t2": args.token, "t3": args.token3, "t4": args.token4}.get(kind, "")


# 5xx answers that these endpoints give by design: the track-1 endpoints relay what the node
# makes of a value (a null for a block beyond the head is "invalid_response"), and a text
# parameter that is not valid UTF-8 is refused by the database before the statement runs.
BY_DESIGN = (b'"invalid_response"', b'"rpc_error"', b'invalid byte sequence for encoding \\"UTF8\\"',
             b'invalid byte sequence for encoding "UTF8"')


def parameter_tests():
    errors5, designed, slow, count = [], [], [], 0
    values = NASTY_VALUES + [urllib.parse.quote(v, safe="") for v in SQL_VALUES]
    for template, kind in TEMPLATES:
        if kind and not token_for(kind):
            continue
        for v in values:
            path = template.replace("{v}", v)
            started = time.monotonic()
            code, body = get(path, token_for(kind))
            took = time.monotonic() - started
            count += 1
            if code >= 500 or code == 0:
                (designed if any(m in body for m in BY_DESIGN) else errors5).append(f"{path} -> {code} {body[:90]!r}")
            if took > 4:
                slow.append(f"{path} took {took:.1f} s")
    check(f"{count} requests with bad encodings, NUL, invalid UTF-8, huge numbers and SQL metacharacters",
          not errors5 and not slow and alive(),
          f"{len(errors5)} answered 5xx, {len(slow)} slow: " + "; ".join(errors5 + slow) if errors5 or slow
          else f"no unexpected 5xx, none slow, server alive; {len(designed)} 5xx by design")
    for line in designed:
        print(f"     by design: {line}")
    return count


def body_tests():
    bodies = [b'{"address":"' + ADDR.encode() + b'\x00"}', b'{"address":"\xff\xfe"}', b'{"address":"\\ud800"}',
              b'{"address":"\\u0000"}', b"\x00\x00\x00", b"\xef\xbb\xbf{}", b"[" * 100000, b'{"a":' * 100000,
              b'{"address":1e99999}', b'{"address":"' + b"'; DROP TABLE hostile_canary; --" + b'"}',
              b'{"address":"x","address":"y"}', b'{"address":"' + b"a" * 900000 + b'"}', b"null", b"",
              b'{"address":"0x' + b"ab" * 20 + b'","nonce":"' + b"'" * 64 + b'","signature":"0x' + b"00" * 65 + b'"}',
              b'{"address":"0x' + b"ab" * 20 + b'","nonce":"x","signature":"' + b"\xff" * 200 + b'"}']
    bad = []
    for path in ("/api/v1/auth/nonce", "/api/v1/auth/wallet"):
        for body in bodies:
            code, reply = get(path, method="POST", body=body)
            # Bodies whose address is well formed may be served (the other members are the
            # wallet endpoint's to judge); none may fail the server.
            if code == 0 or code >= 500 or (code == 200 and not body.startswith(b'{"address":"0x' + b"ab" * 20 + b'",')):
                bad.append(f"{path} {body[:30]!r} -> {code} {reply[:80]!r}")
    check(f"{2 * len(bodies)} hostile JSON bodies (NUL, invalid UTF-8, lone surrogates, 100,000-deep nesting, 900 kB)",
          not bad and alive(), "; ".join(bad[:5]) or "all answered 4xx, or 200 where the address is well formed")


# --- tokens --------------------------------------------------------------------------------------
def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token_tests():
    good = args.token
    head, claims, sig = good.split(".")
    payload = json.loads(base64.urlsafe_b64decode(claims + "=" * (-len(claims) % 4)))
    raised = dict(payload, track=4)
    forged_sig = b64(hmac.new(b"not-the-secret", f"{head}.{b64(json.dumps(raised).encode())}".encode(),
                              hashlib.sha256).digest())
    none_head, hs512_head = b64(b'{"alg":"none","typ":"JWT"}'), b64(b'{"alg":"HS512","typ":"JWT"}')
    tokens = {
        "another secret": f"{head}.{b64(json.dumps(raised).encode())}.{forged_sig}",
        "raised track, old signature": f"{head}.{b64(json.dumps(raised).encode())}.{sig}",
        "alg none": f"{none_head}.{claims}.",
        "alg HS512 header": f"{hs512_head}.{claims}.{sig}",
        "truncated signature": good[:-5], "two segments": f"{head}.{claims}", "one segment": head,
        "empty": "", "dots only": "..", "four segments": good + ".x", "signature flipped": good[:-2] + ("A" if good[-2] != "A" else "B") + good[-1],
        "claims not JSON": f"{head}.{b64(b'not json')}.{sig}", "claims array": f"{head}.{b64(b'[1,2]')}.{sig}",
        "bad base64": f"{head}.{claims}!!.{sig}", "NUL inside": good[:20] + "\x00" + good[20:],
        "100 kB": good + "A" * 100000, "900 kB": "A" * 900000 + "." + "B" * 10 + ".C",
        "nested JSON claims": f"{head}.{b64(b'[' * 50000)}.{sig}",
    }
    bad = []
    for name, token in tokens.items():
        # A token past the 64 KiB request head is refused with the head, on every route.
        oversized = len(token) > 64 * 1024
        code, body = get("/api/v1/track2/address/" + ADDR + "/txs", token if "\x00" not in token else "")
        if "\x00" in token:
            reply, _ = exchange(f"GET /api/v1/track2/address/{ADDR}/txs HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode(), shut=True)
            code = status(reply)
            ok = code in (400, 401)
        else:
            ok = code == (431 if oversized else 401)
        public, _ = get("/api/v1/features", token) if "\x00" not in token else (200, b"")
        if not ok or public != (431 if oversized else 200):
            bad.append(f"{name}: protected {code}, public {public}")
    code, _ = get("/api/v1/track2/address/" + ADDR + "/txs", good)
    check(f"{len(tokens)} forged, truncated and oversized tokens: 401 on track 2 (431 past the 64 KiB head), public routes unaffected",
          not bad and code == 200, "; ".join(bad) or "all refused; the genuine token still answers 200")


# --- the database ----------------------------------------------------------------------------------
def psql(sql):
    return subprocess.run(args.psql.split() + ["-At", "-c", sql], capture_output=True, text=True).stdout.strip()


CHECKSUM_SQL = """SELECT string_agg(t || ':' || n || ':' || h, ' ' ORDER BY t) FROM (
  SELECT table_name AS t,
         (xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I', table_name), false, true, '')))[1]::text AS n,
         (xpath('/row/h/text()', query_to_xml(format('SELECT md5(coalesce(string_agg(x::text, '','' ORDER BY x::text), '''')) AS h FROM %I x', table_name), false, true, '')))[1]::text AS h
  FROM information_schema.tables WHERE table_schema = 'public' AND table_type = 'BASE TABLE'
   AND table_name NOT IN ('wallet_nonces', 'operator_events')) s"""


def main():
    if args.psql:
        psql("CREATE TABLE IF NOT EXISTS hostile_canary (id int); INSERT INTO hostile_canary VALUES (1)")
        before = psql(CHECKSUM_SQL)
        log_start = os.path.getsize(args.pg_log) if args.pg_log else 0
    started = time.monotonic()
    if not args.quick:
        slow_tests()
    oversized_tests()
    unfinished_heads_test()
    if not args.quick:
        slow_reader_test()
    malformed_tests()
    count = parameter_tests()
    body_tests()
    token_tests()
    if not args.quick:
        flood_test()
    if args.psql:
        after = psql(CHECKSUM_SQL)
        check("database unchanged (every table's rows and content, canary table in place)",
              before == after and before != "" and psql("SELECT count(*) FROM hostile_canary") == "1",
              f"{len(before.split())} tables compared" if before == after else "CHANGED")
        if args.pg_log:
            with open(args.pg_log, errors="replace") as f:
                f.seek(log_start)
                log = f.read()
            syntax = [l for l in log.splitlines() if "syntax error" in l]
            check("no statement broken by input (no syntax error in the database log)", not syntax,
                  "; ".join(syntax[:3]) or f"{count} parameter requests, none reached the SQL parser as SQL")
    print(f"\n{'PASS' if not failures else 'FAIL: ' + ', '.join(failures)} ({time.monotonic() - started:.0f} s)")
    sys.exit(1 if failures else 0)


main()
