#!/usr/bin/env python3
"""The HTTP engine of the real zelserver binary under the clients that would wear a server
down, on SQLite, each case on a server of its own with the deadlines short (settings):
  - every refusal of the engine (400, 404, 408, 413, 414, 431, 503) carries the JSON error and
    the connection closes;
  - a body framed any way but Content-Length or exactly "chunked" is refused and nothing after
    it on the connection is served (no smuggled request); a trailer cannot authenticate;
  - a connection that dribbles its header is answered 408 and closed after the header deadline;
    an idle keep-alive connection is closed after the idle deadline;
  - with 2,000 idle keep-alive connections and 200 dribbling ones open, a new client is answered;
  - 1,000 connections from one address take a quarter of max_connections, and another address
    is served; a trusted proxy's connections are not bounded so;
  - 20 source addresses of one /24 asking codes for many phones share the network's cap;
  - connections streaming 1 MiB header blocks get 431 and the process grows by under 8 MiB;
  - SIGTERM during a burst of bindings: the process exits in time and every binding it
    acknowledged is there after a restart;
  - without io_threads the engine runs half the CPUs of its affinity mask, and serves.
Exit 0 on success, 1 on a failed check.

  engine_e2e.py --zelserver PATH
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CheckFailed, ServerProcess, check, server_settings, write_ini  # noqa: E402
from zelclient import VERIFY_KEY, Client, Shared, step_count, token_code  # noqa: E402

SHARED = Shared(cipher_key="engine-test-phone-cipher-key-32b", cipher_iv="engine-test-iv16",
                signing_prefix="engine:01", token_epoch=1262304000, store_id="555000333")
HEADER_TIMEOUT_MS = 400


class Servers:
    """Starts zelservers in one folder, each with its own settings file and database."""

    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir
        self.count = 0
        self.running = []

    def start(self, **keys):
        self.count += 1
        folder = os.path.join(self.workdir, "s%d" % self.count)
        os.mkdir(folder)
        path = os.path.join(folder, "settings.ini")
        values = server_settings(SHARED, folder, "sqlite:" + os.path.join(folder, "zel.db"),
                                 io_threads=4, threads=4, daily_cap_phone=1000,
                                 daily_cap_client=1000000, daily_cap_network=1000000,
                                 daily_cap_total=1000000)
        values.update({k: str(v) for k, v in keys.items()})
        write_ini(path, values)
        server = ServerProcess(self.binary, path, folder, os.path.join(folder, "stderr"))
        server.settings = path
        server.folder = folder
        self.running.append(server)
        return server

    def restart(self, server):
        """A new process on the same settings and database."""
        again = ServerProcess(self.binary, server.settings, server.folder,
                              os.path.join(server.folder, "stderr-again"))
        again.settings = server.settings
        again.folder = server.folder
        self.running.append(again)
        return again

    def stop_all(self):
        for server in self.running:
            server.stop()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s):
    """One answer from the socket: (status, headers, body); status 0 when it closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return 0, {}, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.decode().strip().lower()] = value.decode().strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), headers, body[:length]


def closed(s, timeout):
    """True when the peer closes the socket within `timeout` seconds (what it sends is read)."""
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def check_refusal(s, status, what):
    """The answer is `status` with {"ok": false, "error": text} and the connection closes."""
    got, headers, body = read_answer(s)
    check(got == status, "%s: %d" % (what, status), "got %d %r" % (got, body[:200]))
    try:
        parsed = json.loads(body)
    except ValueError:
        parsed = None
    check(headers.get("content-type") == "application/json" and isinstance(parsed, dict)
          and parsed.get("ok") is False and isinstance(parsed.get("error"), str)
          and parsed["error"], "%s: the JSON error %r" % (what, body))
    check(headers.get("connection") == "close" and closed(s, 10),
          "%s: the connection closes" % what)


def send_tolerant(s, data):
    """Sends what the server takes; a server that answered and closed stops the sending."""
    try:
        s.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


def answers_until_close(s, timeout=10):
    """The statuses of every answer the server sends on `s` until it closes the connection;
    None when it does not close within `timeout` seconds."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None
    statuses = []
    while data.startswith(b"HTTP/1.1 "):
        head, _, rest = data.partition(b"\r\n\r\n")
        statuses.append(int(head.split()[1]))
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        data = rest[length:]
    return statuses


def check_framing(port):
    """A request whose body framing a proxy in front could read another way is refused and its
    connection closed: the request hidden in its body (the time request, answered 200 when it
    runs) is never served."""
    smuggled = b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
    head = b"POST /v2/Verify HTTP/1.1\r\nHost: x\r\n"
    cases = [
        ("Transfer-Encoding: xchunked", b"Transfer-Encoding: xchunked\r\n", smuggled),
        ("Transfer-Encoding: identity", b"Transfer-Encoding: identity\r\n", smuggled),
        ("Transfer-Encoding: gzip", b"Transfer-Encoding: gzip\r\n", smuggled),
        ("Transfer-Encoding: chunked, gzip", b"Transfer-Encoding: chunked, gzip\r\n", smuggled),
        ("Transfer-Encoding: gzip, chunked", b"Transfer-Encoding: gzip, chunked\r\n", chunked),
        ("Transfer-Encoding: gzip then chunked",
         b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked),
        ("an empty Transfer-Encoding", b"Transfer-Encoding: \r\n", smuggled),
        ("Content-Length beside Transfer-Encoding: chunked",
         b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(chunked), chunked),
        ("Transfer-Encoding: chunked beside Content-Length",
         b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", chunked),
        ("Transfer-Encoding: gzip beside Content-Length",
         b"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", smuggled),
    ]
    for what, fields, body in cases:
        s = connect(port)
        s.sendall(head + fields + b"\r\n" + body)
        statuses = answers_until_close(s)
        check(statuses == [400], "%s: 400, the connection closed, nothing smuggled" % what,
              "answers %r" % statuses)
        s.close()

    s = connect(port)
    s.sendall(b"POST /v2/Verify HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              + chunked)
    check(answers_until_close(s) == [400], "a chunked HTTP/1.0 request: 400, closed")
    s.close()

    # Exactly "chunked" is read as chunks, and a request after it on the connection is served.
    query = b'{"phone": "13800000000", "code": "123456"}'
    body = b"%x\r\n%s\r\n0\r\n" % (len(query), query)
    bearer = b"Authorization: Bearer %s\r\n" % VERIFY_KEY.encode()
    last = b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    framed = head + b"Transfer-Encoding: Chunked\r\n"
    rows = [
        ("a chunked body with the key in its header", framed + bearer + b"\r\n" + body
         + b"\r\n" + last, [404, 200]),
        ("a chunked body with a trailer field", framed + b"\r\n" + body + b"X-Sum: 1\r\n\r\n"
         + last, [401, 200]),
        ("a chunked body with the key in its trailer", framed + b"\r\n" + body + bearer
         + b"\r\n" + last, [400]),
    ]
    for what, data, want in rows:
        s = connect(port)
        s.sendall(data)
        statuses = answers_until_close(s)
        check(statuses == want, "%s: %r" % (what, want), "answers %r" % statuses)
        s.close()


def get_utcnow(port):
    s = connect(port)
    s.sendall(b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n\r\n")
    return s, read_answer(s)


def test_refusals(servers):
    server = servers.start(header_timeout_ms=HEADER_TIMEOUT_MS)
    port = server.port
    long_line = b"X-Long: " + b"a" * 70000 + b"\r\n"
    many_lines = b"".join(b"X-Line-%d: v\r\n" % n for n in range(101))
    cases = [
        ("a request line that is not HTTP", b"NOT HTTP AT ALL\r\n\r\n", 400),
        ("a broken Content-Length", b"POST /v2/Verify HTTP/1.1\r\nHost: x\r\n"
         b"Content-Length: 12x\r\n\r\n", 400),
        ("no such route", b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
        ("a body past the bound", b"POST /v2/Verify HTTP/1.1\r\nHost: x\r\n"
         b"Content-Length: 70000\r\n\r\n", 413),
        ("a target past the bound", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
        ("a header line past 64 KiB", b"GET /UtcNow/ HTTP/1.1\r\n" + long_line + b"\r\n", 431),
        ("101 header lines", b"GET /UtcNow/ HTTP/1.1\r\n" + many_lines + b"\r\n", 431),
    ]
    for what, data, status in cases:
        s = connect(port)
        send_tolerant(s, data)
        check_refusal(s, status, what)
        s.close()
    check_framing(port)

    # 100 header lines are within the bound, and the connection stays open after the answer.
    s = connect(port)
    s.sendall(b"GET /UtcNow/ HTTP/1.1\r\n" + many_lines.split(b"\r\n", 1)[1] + b"\r\n")
    status, headers, _ = read_answer(s)
    check(status == 200 and headers.get("connection") != "close", "100 header lines are served")
    s.close()

    # A header dribbled one line at a time is cut at the deadline, not served. The server's
    # deadline starts when it accepts, which on loopback may come before connect() returns here:
    # the time taken before connecting is the bound the cut may not come before.
    started = time.monotonic()
    s = connect(port)
    s.sendall(b"GET /UtcNow/ HTTP/1.1\r\n")
    lines = 0
    s.settimeout(0.05)
    while time.monotonic() - started < 20:
        if not send_tolerant(s, b"X-Drip-%d: v\r\n" % lines):
            break
        lines += 1
        try:
            s.recv(1, socket.MSG_PEEK)
            break  # an answer came, or the close
        except socket.timeout:
            pass
    elapsed = time.monotonic() - started
    s.settimeout(30)
    check(elapsed >= HEADER_TIMEOUT_MS / 1000.0, "the dribbler is not cut before the deadline",
          "%.3f s" % elapsed)
    check_refusal(s, 408, "a header dribbled past the deadline (%d lines, %.2f s)"
                  % (lines, elapsed))

    # A connection that sends nothing at all is closed at the header deadline, without answer.
    s = connect(port)
    check(closed(s, 20), "a connection that sends nothing is closed")


def test_default_io_threads(servers):
    allowed = sorted(os.sched_getaffinity(0))
    cpus = allowed[:4]
    os.sched_setaffinity(0, cpus)  # the server inherits the mask
    try:
        server = servers.start(io_threads=0)
    finally:
        os.sched_setaffinity(0, allowed)
    want = "%d I/O threads for %d CPUs" % (len(cpus), len(cpus))  # one per CPU
    check(want in server.log(), "without io_threads: " + want, server.log()[-500:])
    s, answer = get_utcnow(server.port)
    check(answer[0] == 200, "and it answers the time", repr(answer))
    s.close()


def test_idle_and_connection_bound(servers):
    server = servers.start(idle_timeout_ms=500, max_connections=8, max_connections_per_client=8)
    s, (status, _, _) = get_utcnow(server.port)
    check(status == 200, "a keep-alive request is answered")
    started = time.monotonic()
    check(closed(s, 20), "an idle keep-alive connection is closed")
    check(time.monotonic() - started >= 0.4, "not before its idle deadline")

    held = [connect(server.port) for _ in range(8)]
    for h in held:
        h.sendall(b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n\r\n")
        check(read_answer(h)[0] == 200, "connection within the bound served", echo=False)
    extra = connect(server.port)
    send_tolerant(extra, b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n\r\n")
    check_refusal(extra, 503, "a connection past max_connections")
    held.pop().close()
    deadline = time.monotonic() + 10
    while True:  # the server sees the close a moment later
        s, (status, _, _) = get_utcnow(server.port)
        s.close()
        if status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    check(status == 200, "a closed connection makes room for a new one")
    for h in held:
        h.close()


def connect_from(source, port):
    """A connection from `source`, one of loopback's 127.0.0.0/8 addresses."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def test_connections_per_client(servers):
    server = servers.start(max_connections=1000, trusted_proxies="127.0.0.9")
    request = b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n\r\n"

    def open_many(source, count):
        held, statuses = [], []
        for _ in range(count):
            s = connect_from(source, server.port)
            send_tolerant(s, request)
            status = read_answer(s)[0]
            statuses.append(status)
            if status == 200:
                held.append(s)
            else:
                s.close()
        return held, statuses

    hog, statuses = open_many("127.0.0.2", 1000)
    check(len(hog) == 250 and statuses.count(503) == 750,
          "1,000 connections from one address: a quarter of max_connections served, the rest 503",
          "%d served, %d refused" % (len(hog), statuses.count(503)))
    try:
        s = connect_from("127.0.0.3", server.port)
        s.sendall(request)
        check(read_answer(s)[0] == 200, "another address is served beside them")
        s.close()
        proxy, statuses = open_many("127.0.0.9", 300)
        check(len(proxy) == 300, "a trusted proxy's 300 connections are all served",
              "%d served" % len(proxy))
        for s in proxy:
            s.close()
    finally:
        for s in hog:
            s.close()
    deadline = time.monotonic() + 10
    while True:  # the server sees the closes a moment later
        again, _ = open_many("127.0.0.2", 1)
        for s in again:
            s.close()
        if again or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    check(again, "the address is served again once its connections are closed")


def test_sms_pumping(servers):
    """The attack: one host sends code requests from 20 addresses of its /24, each within its
    own daily_cap_client; the network's cap holds them all, and the next /24 is served."""
    server = servers.start(daily_cap_client=50, daily_cap_network=10)
    requests = [("127.0.7.%d" % (n % 20 + 1), "1350000%04d" % n) for n in range(60)]
    with ThreadPoolExecutor(max_workers=20) as pool:
        answers = list(pool.map(lambda r: Client(server.port, SHARED, source=r[0]).signed_put(
            Client(server.port, SHARED).code_request_target(r[1]))[0], requests))
    statuses = [a.status for a in answers]
    refused = {a.json().get("error") for a in answers if a.status == 429}
    check(statuses.count(202) == 10 and statuses.count(429) == 50
          and refused == {"daily limit of this client's network reached"},
          "60 code requests from 20 addresses of one /24: 10 sent, the network's cap",
          "%r %r" % (sorted(set(statuses)), refused))
    answer, _ = Client(server.port, SHARED, source="127.0.8.1").signed_put(
        Client(server.port, SHARED).code_request_target("13500009999"))
    check(answer.status == 202, "an address of another /24 is sent a code", repr(answer))


def test_crowd(servers):
    server = servers.start(max_connections=4000, max_connections_per_client=4000)
    idle = []
    for _ in range(2000):
        s = connect(server.port)
        s.sendall(b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n\r\n")
        status, _, _ = read_answer(s)
        if status != 200:
            raise CheckFailed("an idle connection's first request got %d" % status)
        idle.append(s)
    dribblers = []
    for n in range(200):
        s = connect(server.port)
        s.sendall(b"GET /UtcNow/ HTTP/1.1\r\nX-Drip: %d" % n)
        dribblers.append(s)
    stop = threading.Event()

    def drip():
        while not stop.is_set():
            for s in dribblers:
                send_tolerant(s, b"a")
            time.sleep(0.1)

    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        time.sleep(0.3)
        started = time.monotonic()
        s, (status, _, body) = get_utcnow(server.port)
        latency = (time.monotonic() - started) * 1000
        s.close()
        check(status == 200 and len(body) == 19,
              "a new client is answered beside 2,000 idle and 200 dribbling connections "
              "(%.1f ms)" % latency)
        # The idle ones are still served too.
        for s in idle[::400]:
            s.sendall(b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n\r\n")
            check(read_answer(s)[0] == 200, "an idle connection is served again", echo=False)
    finally:
        stop.set()
        dripper.join()
        for s in idle + dribblers:
            s.close()


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise CheckFailed("no VmHWM for %d" % pid)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise CheckFailed("no VmRSS for %d" % pid)


def test_header_flood(servers):
    server = servers.start()
    s, _ = get_utcnow(server.port)  # every I/O thread started, the first request served
    s.close()
    before = rss_mb(server.proc.pid)
    mib = 1 << 20
    short_lines = b"".join(b"X-Flood-%06d: %s\r\n" % (n, b"b" * 80) for n in range(mib // 96))
    long_lines = b"".join(b"X-Long-%d: %s\r\n" % (n, b"c" * 16000) for n in range(mib // 16000))
    results = []
    lock = threading.Lock()

    def flood(block):
        s = connect(server.port)
        s.sendall(b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\n")
        for start in range(0, len(block), 65536):
            if not send_tolerant(s, block[start:start + 65536]):
                break
        send_tolerant(s, b"\r\n")
        answer = read_answer(s)
        s.close()
        with lock:
            results.append(answer)

    floods = [threading.Thread(target=flood, args=(short_lines if n % 2 else long_lines,))
              for n in range(8)]
    for t in floods:
        t.start()
    for t in floods:
        t.join(60)
    check(len(results) == 8 and all(r[0] == 431 for r in results),
          "eight 1 MiB header blocks are refused with 431", repr([r[0] for r in results]))
    check(all(json.loads(r[2]).get("ok") is False for r in results),
          "each 431 carries the JSON error")
    # The growth, not the size: under AddressSanitizer the idle process alone is near 100 MB.
    # Eight blocks held whole would take 8 MiB.
    peak = peak_rss_mb(server.proc.pid)
    check(peak - before < 8, "the flood grows the process by under 8 MiB (%.1f to %.1f MiB)"
          % (before, peak))
    s, (status, _, _) = get_utcnow(server.port)
    s.close()
    check(status == 200, "the server serves on after the flood")


def outbox_code(path, phone, deadline):
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                for line in reversed(f.read().split("\n")):
                    if line and json.loads(line)["phone"] == phone:
                        return json.loads(line)["code"]
        time.sleep(0.005)
    return None


def test_sigterm_burst(servers):
    server = servers.start(threads=8, shutdown_grace_ms=5000)
    client = Client(server.port, SHARED)
    outbox = os.path.join(server.folder, "outbox.jsonl")
    acked = []
    lock = threading.Lock()
    counter = [0]
    enough = threading.Event()

    def bind_phones(worker):
        try:
            while True:
                with lock:
                    counter[0] += 1
                    phone = "137%08d" % counter[0]
                answer, _ = client.signed_put(client.code_request_target(phone))
                if answer.status != 202:
                    return
                code = outbox_code(outbox, phone, time.time() + 5)
                if code is None:
                    return
                answer, _ = client.signed_put(client.activation_target(
                    phone, client.activation_code(phone, code)))
                if answer.status == 200:
                    with lock:
                        acked.append((phone, code))
                        if len(acked) >= 40:
                            enough.set()
        except (OSError, ValueError, IndexError):
            return  # the server went away under the request

    workers = [threading.Thread(target=bind_phones, args=(n,)) for n in range(8)]
    for t in workers:
        t.start()
    enough.wait(60)
    started = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    try:
        code = server.proc.wait(30)
    except Exception:
        code = None
    took = time.monotonic() - started
    for t in workers:
        t.join(30)
    check(code == 0, "SIGTERM during a burst: the process exits 0 (%.2f s)" % took,
          "exit %r %s" % (code, server.log()[-2000:]))
    check(took < 5 + 3, "within the grace period")
    check(len(acked) >= 40, "the burst made %d bindings before the signal" % len(acked))
    again = servers.restart(server)
    client = Client(again.port, SHARED)
    step = step_count(time.time(), SHARED.token_epoch)
    lost = [phone for phone, code in acked
            if client.verify(phone, token_code(phone, code, step)).status != 200]
    check(not lost, "every acknowledged binding (%d) is there after the restart" % len(acked),
          repr(lost[:5]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 5000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    workdir = tempfile.mkdtemp(prefix="zelengine-")
    os.chmod(workdir, 0o755)
    servers = Servers(args.zelserver, workdir)
    try:
        for test in (test_refusals, test_default_io_threads, test_idle_and_connection_bound,
                     test_connections_per_client, test_sms_pumping, test_crowd, test_header_flood, test_sigterm_burst):
            test(servers)
    except CheckFailed as failure:
        print("FAIL %s" % failure, flush=True)
        for server in servers.running:
            print("--- %s\n%s" % (server.folder, server.log()[-3000:]))
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        servers.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)
    print("engine e2e passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
