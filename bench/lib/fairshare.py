"""One heavy client at the connection cap beside light ones: what a newcomer, a keep-alive
client and the heavy client's neighbour get while many connections of pipelined requests from
a few addresses hold the server's handler slots and database connections, and how much of the
heavy load the server answers meanwhile.

    fairshare.py --port P --pid PID --log SERVER_LOG --path LOAD_PATH --count N [options]

The load: --count connections spread evenly over --sources loopback addresses (127.0.0.2 and
on, one worker process each: bench/lib/overload.py's pipeline load), each sending --pipeline
requests for --path at once and never reading. Once they are open, the heavy client opens
--more-per-second connections more from the same addresses in turn, each sending the same
requests and never reading, for as long as the load is held (counted: opened, and closed by
the server before the end).

The newcomer (from --newcomer-source): a fresh connection every --interval seconds (or as soon
as the try before ends), asking the --probe-path paths in turn, each try given --timeout
seconds. The neighbour (from --neighbour-source, one of the heavy client's addresses, as behind
a shared NAT): the same, asking only the first --probe-path (the document) every
--neighbour-interval seconds. The keep-alive client (from --keepalive-source): one connection,
opened and answered once before the load, asking the --probe-path paths in turn every
--interval seconds, one request at a time, reusing its connection as an HTTP client library
does: a kept connection the server has closed (seen before the request goes out, or closed
with no byte of the reply) is counted (server_closed) and the request sent again at once on a
new connection, within the same try. A try that is not answered otherwise (timed out, reset)
or answered "Connection: close" ends that connection and the next try opens a new one
(counted: reconnects). Only tries started while the load is held count: per path, the tries,
the answers (all, and 200s), the resets or closes without a reply, the tries unanswered within
--timeout, the statuses and the answers' p50/p99.

The load's answered rate comes from the server's request log (--log; the server writes one
line, "date time METHOD path status duration", for every request it answered): the lines for
--path written while the load was held, by status, over the hold's length. The replies go to
peers that never read, but at a few thousand answers a second over some 20,000 connections
each gets only a handful during a hold (an address summary is about 1.1 KB with its head) and
they fit in the sockets' buffers, so a logged reply is a reply sent. After the close, the
lines the server still writes for --path (requests it had read from connections now gone) are
counted until none came for a second or --drain-limit seconds passed. Prints one JSON object.
"""
import argparse
import json
import os
import re
import resource
import select
import socket
import sys
import time

import overload

LOG_LINE = re.compile(rb"^\S+ \S+ (\S+) (\S+) (\d{3}) ", re.MULTILINE)


# --- The two light clients. Each try is [started, path, outcome, seconds, status].

def newcomer_try(args, path):
    probe = argparse.Namespace(probe_path=path, source=args.source, port=args.port, probe_timeout=args.timeout)
    return overload.probe_once(probe)


class KeepAlive:
    def __init__(self, args):
        self.args, self.sock = args, None
        self.reconnects = -1  # the first connection is no reconnect
        self.server_closed = 0

    def try_once(self, path):
        started = time.monotonic()
        deadline = started + self.args.timeout
        left = lambda: max(0.001, deadline - time.monotonic())  # noqa: E731
        if self.sock is not None and self.dropped():
            self.server_closed += 1
            self.drop()
        while True:
            reused = self.sock is not None
            how, got = self.ask(path, left)
            if how == "closed" and reused and not got:
                # The server closed the kept connection as the request went out: sent again.
                self.server_closed += 1
                continue
            break
        if how != "answered":
            self.drop()
            return how, time.monotonic() - started, None
        seconds = time.monotonic() - started
        if re.search(rb"\r\nconnection: *close\r\n", got.split(b"\r\n\r\n", 1)[0].lower() + b"\r\n"):
            self.drop()
        return "answered", seconds, overload.status_of(got)

    def ask(self, path, left):
        """("answered"|"closed"|"timeout"|"reset", the bytes got) of one request."""
        got = b""
        try:
            if self.sock is None:
                self.reconnects += 1
                self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self.sock.bind((self.args.source, 0))
                self.sock.settimeout(left())
                self.sock.connect((overload.HOST, self.args.port))
            self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
            while not overload.reply_complete(got):
                self.sock.settimeout(left())
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.drop()
                    return "closed", got
                got += chunk
        except socket.timeout:
            return "timeout", got
        except OSError:
            self.drop()
            return ("closed" if not got else "reset"), got
        return "answered", got

    def dropped(self):
        """True when the kept connection has been closed by the server (as a client library
        checks before reusing one)."""
        ready, _, _ = select.select([self.sock], [], [], 0)
        if not ready:
            return False
        try:
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def drop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def client(args):
    """Tries the paths in turn until a line on standard input, then prints every try."""
    if args.role == "more":
        return more_connections(args)
    keepalive = KeepAlive(args) if args.role == "keepalive" else None
    try_once = keepalive.try_once if keepalive else lambda path: newcomer_try(args, path)  # noqa: E731
    if keepalive:
        how, _, status = try_once(args.probe_path[0])  # opened and answered before the load
        print(json.dumps({"ready": how, "status": status}), flush=True)
    ep = select.epoll()
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    tries, turn = [], 0
    while True:
        started = time.monotonic()
        path = args.probe_path[turn % len(args.probe_path)]
        turn += 1
        how, seconds, status = try_once(path)
        tries.append([started, path, how, seconds, status])
        if ep.poll(max(0.0, args.interval - (time.monotonic() - started))):
            break
    print(json.dumps({"tries": tries, "reconnects": keepalive.reconnects if keepalive else None,
                      "server_closed": keepalive.server_closed if keepalive else None}), flush=True)


def more_connections(args):
    """The heavy client opening more connections all along: --more-per-second a second from
    its addresses in turn, each sending the load's requests and never reading, until a line on
    standard input; prints how many it opened and how many the server closed meanwhile."""
    data = f"GET {args.path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode() * args.pipeline
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ep = select.epoll()
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    socks, closed, opened, failed = {}, 0, 0, 0
    started = time.monotonic()
    while True:
        due = started + opened / args.more_per_second
        timeout = max(0.0, due - time.monotonic())
        stop = False
        for fd, _ in ep.poll(timeout):
            if fd == sys.stdin.fileno():
                stop = True
            elif fd in socks:
                ep.unregister(fd)
                socks.pop(fd).close()
                closed += 1
        if stop:
            break
        if time.monotonic() < due:
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_IP, overload.IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((f"127.0.0.{2 + opened % args.sources}", 0))
        opened += 1
        try:
            s.settimeout(1)
            s.connect((overload.HOST, args.port))
            s.setblocking(False)
            s.send(data)
        except OSError:
            s.close()
            failed += 1
            continue
        socks[s.fileno()] = s
        ep.register(s.fileno(), select.EPOLLRDHUP)
    for s in socks.values():
        s.close()
    print(json.dumps({"opened": opened, "closed_by_server": closed, "failed": failed}), flush=True)


def per_path(tries, paths, since, until):
    """Each path's tries started in [since, until]: counts, statuses and p50/p99 of the answers."""
    out = {}
    for path in paths:
        mine = [t for t in tries if t[1] == path and since <= t[0] <= until]
        counts = {"tries": len(mine), "answered": 0, "ok": 0, "reset": 0, "closed": 0, "timeout": 0, "statuses": {}}
        latencies = []
        for _, _, how, seconds, status in mine:
            counts[how] += 1
            if how == "answered":
                latencies.append(seconds)
                counts["statuses"][status] = counts["statuses"].get(status, 0) + 1
                counts["ok"] += status == "200"
        counts["p50_ms"], counts["p99_ms"] = overload.p50_p99_ms(latencies)
        out[path] = counts
    return out


# --- The server's request log.

def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def logged(path, start, end, wanted):
    """Statuses of the log lines for `wanted` between byte offsets start and end."""
    with open(path, "rb") as f:
        f.seek(start)
        text = f.read(max(0, end - start))
    statuses = {}
    for _, logged_path, status in LOG_LINE.findall(text):
        if logged_path == wanted:
            key = status.decode()
            statuses[key] = statuses.get(key, 0) + 1
    return statuses


def drain(args, start):
    """The lines for the load's path written from `start` on until none came for a second."""
    wanted = args.path.encode()
    began = last_seen = time.monotonic()
    count, offset = 0, start
    while time.monotonic() - last_seen < 1.0 and time.monotonic() - began < args.drain_limit:
        time.sleep(0.2)
        end = log_size(args.log)
        more = sum(logged(args.log, offset, end, wanted).values())
        offset = end
        if more:
            count += more
            last_seen = time.monotonic()
    return count, round(last_seen - began, 1)


# --- The coordinator.

def coordinate(args):
    idle = overload.rss_kb(args.pid)
    sampler = overload.PeakSampler(args.pid)
    sampler.start()
    keepalive = overload.spawn("keepalive", args, args.keepalive_source, script=__file__)
    keepalive_ready = overload.read_json(keepalive)
    newcomer = overload.spawn("newcomer", args, args.newcomer_source, script=__file__)
    neighbour_args = argparse.Namespace(**{**vars(args), "interval": args.neighbour_interval,
                                           "probe_path": args.probe_path[:1]})
    neighbour = overload.spawn("neighbour", neighbour_args, args.neighbour_source, script=__file__)
    load = argparse.Namespace(attack="pipeline", path=args.path, pipeline=args.pipeline, port=args.port,
                              open_timeout=args.open_timeout, head_bytes=0, body_bytes=0)
    started = time.monotonic()
    shares = [args.count // args.sources + (i < args.count % args.sources) for i in range(args.sources)]
    workers = [overload.spawn("worker", load, f"127.0.0.{2 + i}", share) for i, share in enumerate(shares)]
    opened = {}
    for w in workers:
        overload.add_counts(opened, overload.read_json(w).get("states", {}))
    hold_start, log_start = time.monotonic(), log_size(args.log)
    open_seconds = hold_start - started
    more = overload.spawn("more", args, "", script=__file__) if args.more_per_second > 0 else None
    time.sleep(args.hold)
    hold_end, log_end = time.monotonic(), log_size(args.log)
    light = (newcomer, keepalive, neighbour)
    for c in light + ((more,) if more else ()):
        overload.tell(c, "stop")
    newcomer_result, keepalive_result, neighbour_result = (overload.read_json(c) for c in light)
    more_result = overload.read_json(more) if more else None
    for c in light + ((more,) if more else ()):
        c.wait()
    at_close = overload.rss_kb(args.pid)
    log_close = log_size(args.log)
    ended, peer_statuses = {}, {}
    for w in workers:
        overload.tell(w, "close")
    for w in workers:
        result = overload.read_json(w)
        overload.add_counts(ended, result.get("states", {}))
        overload.add_counts(peer_statuses, result.get("statuses", {}))
        w.wait()
    sampler.stop.set()
    sampler.join()
    after_close, drain_seconds = drain(args, log_close)
    held_for = hold_end - hold_start
    answered = logged(args.log, log_start, log_end, args.path.encode())
    print(json.dumps({
        "attack": "fairshare",
        "asked": args.count,
        "sources": args.sources,
        "open_seconds": round(open_seconds, 1),
        "hold_seconds": round(held_for, 1),
        "opened": opened,
        "ended": ended,
        "held": ended.get("holding", 0),
        "peer_replies": peer_statuses,
        "load": {"statuses": answered, "rate": round(answered.get("200", 0) / held_for, 1),
                 "after_close": after_close, "drain_seconds": drain_seconds},
        "newcomer": per_path(newcomer_result.get("tries", []), args.probe_path, hold_start, hold_end),
        "keepalive": per_path(keepalive_result.get("tries", []), args.probe_path, hold_start, hold_end),
        "neighbour": per_path(neighbour_result.get("tries", []), args.probe_path, hold_start, hold_end),
        "keepalive_before": keepalive_ready,
        "keepalive_reconnects": keepalive_result.get("reconnects"),
        "keepalive_server_closed": keepalive_result.get("server_closed"),
        "more": more_result,
        "rss_kb_idle": idle,
        "rss_kb_peak": max(sampler.peak, at_close),
    }))


def main():
    if sys.argv[1:2] == ["--child"]:
        return client(argparse.Namespace(**json.loads(sys.argv[2])))
    parser = overload.load_options()
    parser.add_argument("--log", required=True, help="the server's request log (its standard error)")
    parser.add_argument("--path", required=True, help="what the load asks")
    parser.add_argument("--sources", type=int, default=8)
    parser.add_argument("--probe-path", action="append", default=[])
    parser.add_argument("--interval", type=float, default=0.05)
    parser.add_argument("--timeout", type=float, default=5)
    parser.add_argument("--newcomer-source", default="127.0.0.20")
    parser.add_argument("--keepalive-source", default="127.0.0.30")
    parser.add_argument("--neighbour-source", default="127.0.0.2")
    parser.add_argument("--neighbour-interval", type=float, default=0.1)
    parser.add_argument("--more-per-second", type=float, default=160)
    parser.add_argument("--drain-limit", type=float, default=60)
    args = parser.parse_args()
    args.probe_path = args.probe_path or ["/api/config/networks", "/health", "/api/v1/blocks/138/7919"]
    coordinate(args)


if __name__ == "__main__":
    main()
