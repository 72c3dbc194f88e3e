#!/usr/bin/env python3
"""A new client's latency while many keep-alive connections sit idle on the server: opens
`idle` connections, sends one GET on each (so they are idle keep-alive ones, not half-open),
then times `samples` new clients (connect, GET, whole answer). Prints
  idle=N p50_ms=.. p99_ms=.. max_ms=.. failed=..

  idle_latency.py PORT [--idle 10000] [--samples 200] [--path /UtcNow/]
"""
import argparse
import resource
import socket
import sys
import time


def request(s, path):
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: bench\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--path", default="/UtcNow/")
    args = parser.parse_args()
    path = args.path.encode()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    idle = []
    for _ in range(args.idle):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=30)
        idle.append(s)
    for s in idle:
        if not request(s, path):
            print("idle_latency: an idle connection's request failed", file=sys.stderr)
            return 1
    times = []
    failed = 0
    for _ in range(args.samples):
        started = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", args.port), timeout=10) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                ok = request(s, path)
        except OSError:
            ok = False
        if ok:
            times.append((time.perf_counter() - started) * 1000)
        else:
            failed += 1
        time.sleep(0.005)
    alive = sum(1 for s in idle[::100] if request(s, path))
    for s in idle:
        s.close()
    times.sort()
    if not times:
        print("idle=%d p50_ms=- p99_ms=- max_ms=- failed=%d" % (args.idle, failed))
        return 1
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))]  # noqa: E731
    print("idle=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f failed=%d idle_still_served=%d/%d"
          % (args.idle, p(0.5), p(0.99), times[-1], failed, alive, len(idle[::100])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
