#!/usr/bin/env python3
"""Four zelserver processes on one private PostgreSQL database behind HAProxy, configured from
server/deploy/haproxy.cfg. Through the balancer: single use, replay refusal and the lockout hold
across the processes under 50-way parallel duplicates; a PostgreSQL restart under load gives 503
while it is down, the processes recover without a restart, and no acknowledged binding is lost;
the balancer holds one client address to 1,024 connections and serves another beside it; its
health check asks each process's admin listener, and the operator's endpoints are not public.
Exit 0 on success, 1 on a failed check, 77 when HAProxy or PostgreSQL is not installed.

  balancer_e2e.py --zelserver PATH --haproxy-config server/deploy/haproxy.cfg
"""
import argparse
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess,  # noqa: E402
                     balancer_config, check, free_port, make_authority, outbox_codes,
                     server_settings, write_ini)
from zelclient import Client, Shared, step_count, token_code  # noqa: E402
from zelclient import sign as zel_sign  # noqa: E402

SHARED = Shared(cipher_key="lb-e2e-phone-cipher-key-32-bytes", cipher_iv="lb-e2e-iv-16byte",
                signing_prefix="lb-e2e-s:", token_epoch=1262304000, store_id="555000222")
PROCESSES = 4


def wait_port(port, deadline=20):
    end = time.time() + deadline
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def parallel(count, call):
    with ThreadPoolExecutor(max_workers=count) as pool:
        return list(pool.map(call, range(count)))


def bind(client, outbox, phone):
    """A code request and its activation; gives the verification code, or None when refused."""
    answer, _ = client.signed_put(client.code_request_target(phone))
    if answer.status != 202:
        return None
    secret = outbox_codes(outbox, phone)[-1]
    answer, _ = client.signed_put(client.activation_target(phone,
                                                           client.activation_code(phone, secret)))
    return secret if answer.status == 200 else None


def current(phone, secret, delta=0):
    return token_code(phone, secret, step_count(time.time(), SHARED.token_epoch) + delta)


def duplicate_checks(lb, outbox):
    # Replay: one signed request sent 50 times at once reaches the four processes; one counts.
    target = lb.code_request_target("13700000001")
    stamp = int(time.time())
    sign = zel_sign("http://" + lb.host + target, stamp, SHARED)
    copies = parallel(50, lambda i: lb.signed_put(target, timestamp=stamp, signature=sign)[0])
    statuses = [a.status for a in copies]
    check(statuses.count(202) == 1 and statuses.count(401) == 49
          and all(a.json()["error"] == "replayed request" for a in copies if a.status == 401),
          "50 parallel copies of one signed request across the processes: one served, 49 "
          "refused as replays", statuses)
    check(len(outbox_codes(outbox, "13700000001")) == 1, "one code was sent")

    # One activation sent 20 times at once, each copy signed anew: one binding, no lockout.
    phone = "13700000002"
    answer, _ = lb.signed_put(lb.code_request_target(phone))
    check(answer.status == 202, "a code is sent through the balancer", repr(answer))
    secret = outbox_codes(outbox, phone)[-1]
    target = lb.activation_target(phone, lb.activation_code(phone, secret))
    now = int(time.time())
    statuses = parallel(20, lambda i: lb.signed_put(target, timestamp=now - i)[0].status)
    check(statuses == [200] * 20, "20 parallel copies of one activation all answer 200",
          statuses)

    # The right code 50 times at once: accepted once, the others refused, nothing counted.
    code = current(phone, secret)
    answers = parallel(50, lambda i: lb.verify(phone, code))
    statuses = [a.status for a in answers]
    check(statuses.count(200) == 1 and statuses.count(401) == 49
          and all(a.json()["error"] == "code already used" for a in answers if a.status == 401),
          "50 parallel uses of one code: one accepted, 49 'code already used'", statuses)
    answer = lb.verify(phone, current(phone, secret, 1))
    check(answer.status == 200, "the duplicates locked nothing: the next code is accepted",
          repr(answer))

    # The lockout is shared: 50 wrong codes at once lock the phone for every process.
    wrong = next("%06d" % n for n in range(1000000)
                 if "%06d" % n not in {current(phone, secret, d) for d in range(-3, 4)})
    statuses = parallel(50, lambda i: lb.verify(phone, wrong).status)
    check(set(statuses) <= {401, 423}, "wrong codes are refused", sorted(set(statuses)))
    answers = parallel(8, lambda i: lb.verify(phone, current(phone, secret, 1)))
    check(all(a.status == 423 for a in answers),
          "after the failures every process refuses the right code: locked",
          [a.status for a in answers])


def per_client_checks(front):
    """The attack: one host opens connections until the balancer holds no more. Past 1,024 of
    one address the balancer closes them; another address is served."""
    held = []
    try:
        for _ in range(1040):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", front))
            held.append(s)
        poller = select.poll()
        by_fd = {s.fileno(): s for s in held}
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        closed = 0
        end = time.time() + 5
        while time.time() < end and closed < 16:
            events = poller.poll(500)
            if not events:
                break
            for fd, _ in events:
                poller.unregister(fd)
                try:
                    data = by_fd[fd].recv(1)
                except OSError:
                    data = b""
                closed += data == b""
        check(closed == 16, "1,040 connections from one address: the balancer closes the 16 "
              "past 1,024", "%d closed" % closed)
        other = socket.socket()
        other.bind(("127.0.0.3", 0))
        other.settimeout(10)
        other.connect(("127.0.0.1", front))
        other.sendall(b"GET /UtcNow/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = other.recv(100)
        other.close()
        check(answer.startswith(b"HTTP/1.1 200"), "another address is served beside them",
              repr(answer))
    finally:
        for s in held:
            s.close()


def restart_checks(lb, outbox, cluster, servers):
    acknowledged = {}
    statuses = []
    stop = threading.Event()

    def load(worker):
        n = 0
        while not stop.is_set():
            phone = "136%04d%04d" % (worker, n)
            n += 1
            try:
                secret = bind(lb, outbox, phone)
            except Exception:  # a connection cut while the database restarts
                secret = None
            if secret is not None:
                acknowledged[phone] = secret
            try:
                statuses.append(lb.get("/UtcNow/").status)
            except Exception:
                pass

    def until(condition, seconds):
        end = time.time() + seconds
        while time.time() < end and not condition():
            time.sleep(0.02)
        return condition()

    threads = [threading.Thread(target=load, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    check(until(lambda: len(acknowledged) >= 8, 20), "bindings are made under load")
    before = len(acknowledged)
    cluster.run("pg_ctl", "-D", cluster.data, "-m", "fast", "-w", "stop")
    down = []
    end = time.time() + 10
    while time.time() < end and len(down) < 5:
        for server in servers:
            answer = Client(server.admin_port, SHARED).get("/healthz")
            down.append(answer.status)
    check(down and all(s == 503 for s in down), "while PostgreSQL is down every process answers "
          "503", sorted(set(down)))
    verify = Client(servers[0].port, SHARED).verify("13700000002", "123456")
    check(verify.status == 503, "a verification while it is down is 503, never 404",
          repr(verify))
    cluster.run("pg_ctl", "-D", cluster.data, "-l", os.path.join(cluster.dir, "log"), "-w", "-o",
                "-k %s -p %d -c listen_addresses='' -c fsync=off" % (cluster.dir, cluster.port),
                "start")
    end = time.time() + 30
    healthy = []
    while time.time() < end:
        healthy = [Client(s.admin_port, SHARED).get("/healthz").status for s in servers]
        if healthy == [200] * len(servers):
            break
        time.sleep(0.1)
    check(healthy == [200] * len(servers), "every process recovers without a restart", healthy)
    restarted = len(acknowledged)
    check(until(lambda: len(acknowledged) >= restarted + 8, 20),
          "bindings are made again after the restart", (restarted, len(acknowledged)))
    stop.set()
    for t in threads:
        t.join()
    check(before > 0 and len(acknowledged) > before,
          "bindings were acknowledged before and after the restart",
          (before, len(acknowledged)))
    lost = []
    for phone, secret in acknowledged.items():
        answer = lb.verify(phone, current(phone, secret))
        if answer.status not in (200, 401) or (answer.status == 401 and
                                               answer.json()["error"] != "code already used"):
            lost.append((phone, answer.status))
    check(not lost, "no acknowledged binding is lost (%d checked)" % len(acknowledged), lost)
    check(all(p.proc.poll() is None for p in servers), "no process exited")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--haproxy-config", required=True)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    workdir = tempfile.mkdtemp(prefix="zelserver-lb-")
    cluster = PostgresCluster(workdir)
    servers = []
    balancer = None
    try:
        if not os.path.exists(haproxy) or not cluster.available():
            print("SKIP: haproxy or the PostgreSQL binaries are not installed")
            return SKIP
        database_url = cluster.start()
        outbox = os.path.join(workdir, "outbox.jsonl")
        ports = [free_port() for _ in range(PROCESSES)]
        for n, port in enumerate(ports):
            home = os.path.join(workdir, "p%d" % n)
            os.mkdir(home)
            values = server_settings(SHARED, home, database_url, threads=8, database_pool=4,
                                     lockout_failures=3, daily_cap_client=100000,
                                     daily_cap_network=100000, daily_cap_total=100000,
                                     resend_interval_s=0)
            # One outbox, one verify key and one secret key for all: one service, four processes.
            values.update({"listen": "127.0.0.1:%d" % port, "admin_listen": "127.0.0.1:0",
                           "outbox_path": outbox,
                           "verify_keys_file": server_settings(SHARED, workdir, "")[
                               "verify_keys_file"],
                           "secret_key_file": os.path.join(workdir, "secret.key")})
            settings = os.path.join(home, "settings.ini")
            write_ini(settings, values)
            servers.append(ServerProcess(args.zelserver, settings, home,
                                         os.path.join(home, "stderr"), name="zel%d" % n))
        front = free_port()
        config = os.path.join(workdir, "haproxy.cfg")
        # The TLS front end is part of the config that is checked; its test is tls_e2e.py.
        _, pems = make_authority(workdir, {"localhost": ["DNS:localhost"]})
        with open(config, "w") as f:
            f.write(balancer_config(args.haproxy_config, front, ports, free_port(),
                                    pems["localhost"], [s.admin_port for s in servers]))
        check_config = subprocess.run([haproxy, "-c", "-f", config], capture_output=True,
                                      text=True)
        check(check_config.returncode == 0, "the repository's HAProxy config is valid",
              check_config.stdout + check_config.stderr)
        balancer = subprocess.Popen([haproxy, "-db", "-f", config], stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(workdir, "haproxy.log"), "wb"))
        check(wait_port(front), "HAProxy listens")
        lb = Client(front, SHARED)
        end = time.time() + 10
        while time.time() < end and lb.get("/UtcNow/").status != 200:
            time.sleep(0.05)  # HAProxy answers 503 until a health check passes
        public = [lb.get(path).status for path in ("/healthz", "/metrics")]
        check(public == [404, 404], "the balancer checks health on the admin listeners, and "
              "/healthz and /metrics are 404 through its front end", public)
        duplicate_checks(lb, outbox)
        per_client_checks(front)
        restart_checks(lb, outbox, cluster, servers)
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        for server in servers:
            print("--- %s stderr ---\n%s" % (server.name, server.log()[-2000:]))
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if balancer is not None:
            balancer.terminate()
            balancer.wait()
        for server in servers:
            server.stop()
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
