"""Runs one hostile load against a server at its connection cap and reports what it held, what
a newcomer got meanwhile and what the load cost the server's resident memory, then and after.

    overload.py --port P --pid PID --attack ATTACK --count N [options]

ATTACK:
  keepalive  each connection asks --path once, reads the reply, then stays open and silent;
  heads      each sends an unfinished head of --head-bytes (fields of about 650 bytes, no
             blank line), then nothing;
  bodies     each sends a POST head to --path announcing --body-bytes and all of the body
             but its last byte, then nothing;
  pipeline   each sends --pipeline requests for --path at once and never reads a byte.

The connections are opened by --procs worker processes (each process's open-file limit
bounds the connections it can hold), each from its own loopback source address. Meanwhile a
prober process makes a fresh connection to --probe-path every --probe-interval seconds and
records whether it was answered (and how fast), reset or closed without a reply, or left
unanswered for --probe-timeout seconds. The connections are held --hold seconds, then all
closed; --after seconds later the server's resident memory is read once more and the prober
asks once. --pid may be repeated; the resident memory counted is that of each process and of
its children (nginx's workers). Prints one JSON object.
"""
import argparse
import errno
import json
import math
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

import proc_status

HOST = "127.0.0.1"
IP_BIND_ADDRESS_NO_PORT = 24  # linux/in.h: the source port is chosen at connect, per destination
CONNECTS_IN_FLIGHT = 256  # per worker, so that the listen backlog does not overflow


def source_address(net, index):
    """A loopback source address of its own for each worker: closed connections wait out
    TIME_WAIT per address, and each address has the whole ephemeral port range."""
    return f"127.{100 + net % 100}.{index // 250}.{index % 250 + 1}"


# --- The server's resident memory.

def rss_kb(pids):
    return sum(proc_status.rss_kb(p) for pid in pids for p in [pid, *children(pid)])


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


class PeakSampler(threading.Thread):
    def __init__(self, pids, every=0.2):
        super().__init__(daemon=True)
        self.pids, self.every, self.peak = pids, every, 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kb(self.pids))
            self.stop.wait(self.every)


# --- What the connections send.

def unfinished_head(path, size):
    start = f"GET {path} HTTP/1.1\r\nHost: bench\r\n".encode()
    fields, n = [], len(start)
    while n < size:
        value = min(639, max(1, size - n - 12))
        field = b"X-Fill-%02d: " % (len(fields) % 100) + b"v" * value + b"\r\n"
        fields.append(field)
        n += len(field)
    return start + b"".join(fields)


def payload(args):
    if args.attack == "keepalive":
        return f"GET {args.path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    if args.attack == "heads":
        return unfinished_head(args.path, args.head_bytes)
    if args.attack == "bodies":
        head = (f"POST {args.path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                f"Content-Length: {args.body_bytes}\r\n\r\n").encode()
        return head + b"x" * (args.body_bytes - 1)
    return f"GET {args.path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode() * args.pipeline


def reply_complete(data):
    """True once `data` holds a whole reply (head and Content-Length body)."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(data) >= end + 4 + length


def status_of(data):
    parts = data.split(b" ", 2)
    return parts[1].decode(errors="replace") if len(parts) > 1 and data.startswith(b"HTTP/") else "?"


# --- A worker: opens its share of the connections and holds them until told to close.

class Conn:
    __slots__ = ("sock", "state", "sent", "got")

    def __init__(self, sock):
        self.sock, self.state, self.sent, self.got = sock, "connecting", 0, b""


def worker(args):
    data = payload(args)
    view = memoryview(data)
    reads = args.attack != "pipeline"  # the pipelining peer never reads
    ep = select.epoll()
    conns, waiting = {}, args.count
    outcome = {"unconnected": 0, "reset": 0, "closed": 0, "statuses": {}}

    def finish(c, how):
        ep.unregister(c.sock.fileno())
        c.state = how
        outcome[how] = outcome.get(how, 0) + 1
        if c.got:
            s = status_of(c.got)
            outcome["statuses"][s] = outcome["statuses"].get(s, 0) + 1

    def start_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((args.source, 0))
        s.setblocking(False)
        c = Conn(s)
        conns[s.fileno()] = c
        err = s.connect_ex((HOST, args.port))
        if err not in (0, errno.EINPROGRESS):
            c.state = "unconnected"
            outcome["unconnected"] += 1
            return
        ep.register(s.fileno(), select.EPOLLOUT)

    def send_more(c):
        try:
            c.sent += c.sock.send(view[c.sent:])
        except BlockingIOError:
            return
        except OSError:
            finish(c, "reset")
            return
        if c.sent == len(data):
            # Sent: now only the peer's close (and, where we read, its reply) is news.
            c.state = "reading" if args.attack == "keepalive" else "holding"
            ep.modify(c.sock.fileno(), (select.EPOLLIN if reads else 0) | select.EPOLLRDHUP)

    def on_event(c, ev):
        if c.state == "connecting":
            err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                ep.unregister(c.sock.fileno())
                c.state = "unconnected"
                outcome["unconnected"] += 1
                return
            c.state = "sending"
        if c.state == "sending":
            if ev & (select.EPOLLERR | select.EPOLLHUP):
                finish(c, "reset")
            else:
                send_more(c)
            return
        if reads and ev & select.EPOLLIN:
            try:
                chunk = c.sock.recv(65536)
            except OSError:
                finish(c, "reset")
                return
            if not chunk:
                finish(c, "closed")
                return
            c.got += chunk
            if c.state == "reading" and reply_complete(c.got):
                c.state = "holding"
            return
        if ev & (select.EPOLLERR | select.EPOLLHUP):
            finish(c, "reset")
        elif ev & select.EPOLLRDHUP:
            finish(c, "closed")

    def turn(timeout):
        for fd, ev in ep.poll(timeout):
            c = conns.get(fd)
            if c is not None and c.state in ("connecting", "sending", "reading", "holding"):
                on_event(c, ev)

    started = time.monotonic()
    in_flight = lambda: sum(1 for c in conns.values() if c.state == "connecting")  # noqa: E731
    while waiting or any(c.state in ("connecting", "sending", "reading") for c in conns.values()):
        if waiting:
            for _ in range(min(waiting, CONNECTS_IN_FLIGHT - in_flight())):
                start_one()
                waiting -= 1
        turn(0.05)
        if time.monotonic() - started > args.open_timeout:
            break
    states = {}
    for c in conns.values():
        states[c.state] = states.get(c.state, 0) + 1
    print(json.dumps({"ready": True, "open_seconds": round(time.monotonic() - started, 1), "states": states}),
          flush=True)

    # Hold until the coordinator says close (a line on standard input).
    stdin = sys.stdin.fileno()
    ep.register(stdin, select.EPOLLIN)
    holding = True
    while holding:
        for fd, ev in ep.poll(1.0):
            if fd == stdin:
                holding = False
            else:
                c = conns.get(fd)
                if c is not None and c.state in ("connecting", "sending", "reading", "holding"):
                    on_event(c, ev)
    states = {}
    for c in conns.values():
        states[c.state] = states.get(c.state, 0) + 1
    for c in conns.values():
        c.sock.close()
    outcome["states"] = states
    print(json.dumps(outcome), flush=True)


# --- The prober: fresh connections to the probe path, one at a time.

def p50_p99_ms(seconds):
    """The median and the 99th percentile of `seconds` in milliseconds (None when empty)."""
    if not seconds:
        return None, None
    ordered = sorted(seconds)
    pick = lambda q: round(ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000, 2)  # noqa: E731
    return pick(0.50), pick(0.99)


def probe_once(args):
    """("answered", seconds, status) or ("reset"|"closed"|"timeout", seconds, None)."""
    request = f"GET {args.probe_path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    started = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((args.source, 0))
    deadline = started + args.probe_timeout
    left = lambda: max(0.001, deadline - time.monotonic())  # noqa: E731
    got = b""
    try:
        s.settimeout(left())
        s.connect((HOST, args.port))
        s.sendall(request)
        while not reply_complete(got):
            s.settimeout(left())
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        return "timeout", time.monotonic() - started, None
    except OSError:
        return ("answered" if reply_complete(got) else "reset"), time.monotonic() - started, None
    finally:
        s.close()
    if reply_complete(got):
        return "answered", time.monotonic() - started, status_of(got)
    return "closed", time.monotonic() - started, None


def prober(args):
    results = {"answered": 0, "reset": 0, "closed": 0, "timeout": 0, "statuses": {}}
    latencies = []
    ep = select.epoll()
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    while True:
        started = time.monotonic()
        how, seconds, status = probe_once(args)
        results[how] += 1
        if how == "answered":
            latencies.append(seconds)
            results["statuses"][status] = results["statuses"].get(status, 0) + 1
        if ep.poll(max(0.0, args.probe_interval - (time.monotonic() - started))):
            break
    results["p50_ms"], results["p99_ms"] = p50_p99_ms(latencies)
    print(json.dumps(results), flush=True)


# --- The coordinator.

def spawn(role, args, source, count=0, script=__file__):
    """A child process of `script` (this driver, or one built on it) in `role`."""
    child = {**vars(args), "role": role, "source": source, "count": count}
    cmd = [sys.executable, os.path.abspath(script), "--child", json.dumps(child)]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def tell(proc, line="go"):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()


def read_json(proc):
    line = proc.stdout.readline()
    return json.loads(line) if line else {}


def add_counts(total, part):
    for key, value in part.items():
        total[key] = total.get(key, 0) + value


def coordinate(args):
    pids = args.pid
    idle = rss_kb(pids)
    sampler = PeakSampler(pids)
    sampler.start()
    procs = args.procs or max(1, math.ceil(args.count / 2500))
    probe = spawn("probe", args, source_address(args.net, 0))
    started = time.monotonic()
    shares = [args.count // procs + (i < args.count % procs) for i in range(procs)]
    workers = [spawn("worker", args, source_address(args.net, i + 1), share) for i, share in enumerate(shares)]
    opened = {}
    for w in workers:
        add_counts(opened, read_json(w).get("states", {}))
    open_seconds = time.monotonic() - started
    time.sleep(args.hold)
    tell(probe, "stop")
    probes = read_json(probe)
    probe.wait()
    at_close = rss_kb(pids)
    ended, statuses = {}, {}
    for w in workers:
        tell(w, "close")
    for w in workers:
        result = read_json(w)
        add_counts(ended, result.get("states", {}))
        add_counts(statuses, result.get("statuses", {}))
        w.wait()
    sampler.stop.set()
    sampler.join()
    peak = max(sampler.peak, at_close)
    after = None
    after_probe = None
    if args.after > 0:
        time.sleep(args.after)
        after = rss_kb(pids)
        how, seconds, status = probe_once(argparse.Namespace(**{**vars(args), "source": source_address(args.net, 0)}))
        after_probe = {"outcome": how, "ms": round(seconds * 1000, 2), "status": status}
    print(json.dumps({
        "attack": args.attack,
        "asked": args.count,
        "open_seconds": round(open_seconds, 1),
        "hold_seconds": args.hold,
        "opened": opened,          # states once every worker had opened and sent its share
        "ended": ended,            # states when the hold ended: "holding" is held to the end
        "held": ended.get("holding", 0),
        "peer_replies": statuses,  # statuses of replies the server sent before closing a connection
        "probes": probes,
        "rss_kb_idle": idle,
        "rss_kb_peak": peak,
        "rss_kb_at_close": at_close,
        "after_seconds": args.after,
        "rss_kb_after": after,
        "probe_after": after_probe,
    }))


def load_options():
    """A parser with the options every load driver takes: the server, the connections, the hold."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, action="append", default=[])
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--pipeline", type=int, default=64)
    parser.add_argument("--hold", type=float, default=20)
    parser.add_argument("--open-timeout", type=float, default=45)
    return parser


def main():
    if sys.argv[1:2] == ["--child"]:
        return run(argparse.Namespace(**json.loads(sys.argv[2])))
    parser = load_options()
    parser.add_argument("--attack", choices=["keepalive", "heads", "bodies", "pipeline"], required=True)
    parser.add_argument("--path", default="/api/config/networks")
    parser.add_argument("--head-bytes", type=int, default=60 * 1024)
    parser.add_argument("--body-bytes", type=int, default=64 * 1024)
    parser.add_argument("--after", type=float, default=60)
    parser.add_argument("--procs", type=int, default=0)
    parser.add_argument("--net", type=int, default=os.getpid(), help="picks the workers' source addresses")
    parser.add_argument("--probe-path", default="/health")
    parser.add_argument("--probe-interval", type=float, default=0.05)
    parser.add_argument("--probe-timeout", type=float, default=5)
    args = parser.parse_args()
    args.role, args.source = "coordinator", "127.0.0.1"
    run(args)


def run(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    {"coordinator": coordinate, "worker": worker, "probe": prober}[args.role](args)


if __name__ == "__main__":
    main()
