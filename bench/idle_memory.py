#!/usr/bin/env python3
"""Memory a server holds for idle keep-alive connections, and whether it gives it back: reads the
resident set of the server's processes before, opens `conns` connections and sends one GET on each
(so each is an idle keep-alive connection that has served a request), reads it again, closes them
all, waits `settle` seconds and reads it a third time; `rounds` times (a second burst shows
whether what the first kept is reused or grows). Prints one line a round:
  round=1 conns=N before_kb=.. during_kb=.. after_kb=.. per_conn_bytes=.. kept_kb=..
(per_conn_bytes: (during - before) / conns; kept_kb: after - the first round's before).

  idle_memory.py PORT PID [PID...] [--conns 5000] [--settle 3] [--rounds 2]
A PID's children (nginx's workers) are counted with it.
"""
import argparse
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_latency import request  # noqa: E402

import socket  # noqa: E402


def children(pid):
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def rss_kb(pids):
    total = 0
    for pid in pids:
        for p in [pid] + children(pid):
            try:
                with open("/proc/%d/status" % p) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("pids", type=int, nargs="+")
    parser.add_argument("--conns", type=int, default=5000)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--path", default="/UtcNow/")
    args = parser.parse_args()
    path = args.path.encode()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    first = rss_kb(args.pids)
    for round in range(1, args.rounds + 1):
        before = rss_kb(args.pids)
        conns = [socket.create_connection(("127.0.0.1", args.port), timeout=30)
                 for _ in range(args.conns)]
        for s in conns:
            if not request(s, path):
                print("idle_memory: a connection's request failed", file=sys.stderr)
                return 1
        time.sleep(0.5)
        during = rss_kb(args.pids)
        for s in conns:
            s.close()
        time.sleep(args.settle)
        after = rss_kb(args.pids)
        print("round=%d conns=%d before_kb=%d during_kb=%d after_kb=%d per_conn_bytes=%.0f "
              "kept_kb=%d" % (round, args.conns, before, during, after,
                              (during - before) * 1024.0 / args.conns, after - first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
