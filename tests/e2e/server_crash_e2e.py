#!/usr/bin/env python3
"""The service's database under SIGKILL: client threads bind fresh phones (code request, code
from the outbox, activation) while zelserver is killed at a random moment, round after round.
After each kill the server starts again on the same database and:
  - every binding whose activation was answered 200 is there with its exact code (a
    verification with the current step's code is accepted);
  - the database is sound (SQLite: PRAGMA integrity_check) and the outbox's lines all parse;
  - the restarted server serves a new binding.
Exit 0 on success, 1 on a failed check, 77 when PostgreSQL is not installed.

  server_crash_e2e.py --zelserver PATH --backend sqlite|postgresql [--rounds N]
"""
import argparse
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import SKIP, CheckFailed, PostgresCluster, write_ini, server_settings  # noqa: E402
from zelclient import Client, Shared, step_count, token_code  # noqa: E402

SHARED = Shared(cipher_key="crash-test-phone-cipher-key-32by", cipher_iv="crash-test-iv-16",
                signing_prefix="crashsig:", token_epoch=1262304000, store_id="555000222")
WORKERS = 4


def check(condition, what, detail=""):
    harness.check(condition, what, detail, echo=False)


def start_server(binary, settings, workdir, n):
    return harness.ServerProcess(binary, settings, workdir,
                                 os.path.join(workdir, "server-%d.stderr" % n))


def outbox_lines(workdir, live=False):
    return harness.outbox_rows(os.path.join(workdir, "outbox.jsonl"), live)


def outbox_code(workdir, phone, deadline):
    while time.time() < deadline:
        for entry in reversed(outbox_lines(workdir, live=True)):
            if entry["phone"] == phone:
                return entry["code"]
        time.sleep(0.005)
    return None


class Workers:
    """Threads that each bind one fresh phone after another until stopped or refused."""

    def __init__(self, port, workdir, first_phone, kill_after=0):
        self.client = Client(port, SHARED)
        self.kill_after = kill_after  # requests sent before `reached` is set
        self.sent = 0
        self.reached = threading.Event()
        self.workdir = workdir
        self.lock = threading.Lock()
        self.next_phone = first_phone
        self.acked = []  # (phone, code) answered 200
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run) for _ in range(WORKERS)]

    def phone(self):
        with self.lock:
            self.next_phone += 1
            return "139%08d" % self.next_phone

    def count_request(self):
        with self.lock:
            self.sent += 1
            if self.sent >= self.kill_after:
                self.reached.set()

    def run(self):
        try:
            while not self.stop.is_set():
                phone = self.phone()
                target = self.client.code_request_target(phone)
                self.count_request()
                answer, _ = self.client.signed_put(target)
                if answer.status != 202:
                    return
                code = outbox_code(self.workdir, phone, time.time() + 5)
                if code is None:
                    return
                target = self.client.activation_target(phone,
                                                       self.client.activation_code(phone, code))
                self.count_request()
                answer, _ = self.client.signed_put(target)
                if answer.status == 200:
                    with self.lock:
                        self.acked.append((phone, code))
        except (OSError, ValueError, IndexError):
            return  # the server was killed under the request (no answer, or half of one)
        finally:
            self.reached.set()

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def write_settings(path, workdir, database_url):
    write_ini(path, server_settings(SHARED, workdir, database_url, threads=16, database_pool=4,
                                    daily_cap_phone=1000, daily_cap_client=1000000,
                                    daily_cap_network=1000000, daily_cap_total=1000000))


def verify_all(client, acked):
    """Each acknowledged binding, verified once with the code of the current step."""
    now = time.time()
    step = step_count(now, SHARED.token_epoch)
    for phone, code in acked:
        answer = client.verify(phone, token_code(phone, code, step))
        check(answer.status == 200, "the acknowledged binding of %s survived the kill" % phone,
              repr(answer))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgresql"], required=True)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--seed", type=int, default=20261218)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    workdir = tempfile.mkdtemp(prefix="zelcrash-")
    cluster = PostgresCluster(workdir)
    server = None
    try:
        if args.backend == "postgresql":
            if not cluster.available():
                print("SKIP: PostgreSQL is not installed")
                return SKIP
            url = cluster.start()
        else:
            db = os.path.join(workdir, "data", "zelserver.db")
            url = "sqlite:" + db
        settings = os.path.join(workdir, "settings.ini")
        write_settings(settings, workdir, url)

        all_acked = []
        phone_base = 0
        for round_ in range(1, args.rounds + 1):
            server = start_server(args.zelserver, settings, workdir, round_)
            client = Client(server.port, SHARED)
            # What the previous rounds acknowledged is all still there (each phone verified only
            # once: a step is accepted once).
            verify_all(client, [(p, c) for (p, c, r) in all_acked if r == round_ - 1])
            # The kill moment: when the workers have sent a random number of requests, so that
            # it falls inside the server's work on one of them.
            workers = Workers(server.port, workdir, phone_base, rng.randint(1, 60))
            workers.start()
            check(workers.reached.wait(60), "round %d: the workers made no progress" % round_)
            server.kill()
            server = None
            workers.join()
            phone_base = workers.next_phone + 1
            all_acked += [(p, c, round_) for (p, c) in workers.acked]
            outbox_lines(workdir)
            if args.backend == "sqlite":
                with sqlite3.connect(db) as conn:
                    result = conn.execute("PRAGMA integrity_check").fetchall()
                check(result == [("ok",)], "round %d: the database is sound" % round_,
                      repr(result))
            print("round %d: %d bindings acknowledged before the kill" % (round_,
                                                                           len(workers.acked)))

        # The last round's bindings, and a new binding after the last restart.
        server = start_server(args.zelserver, settings, workdir, args.rounds + 1)
        client = Client(server.port, SHARED)
        verify_all(client, [(p, c) for (p, c, r) in all_acked if r == args.rounds])
        check(len(all_acked) > 0, "some bindings were acknowledged between the kills")
        workers = Workers(server.port, workdir, phone_base)
        workers.stop.set()
        phone = workers.phone()
        answer, _ = client.signed_put(client.code_request_target(phone))
        check(answer.status == 202, "a code request after the last restart", repr(answer))
        code = outbox_code(workdir, phone, time.time() + 5)
        answer, _ = client.signed_put(
            client.activation_target(phone, client.activation_code(phone, code)))
        check(answer.status == 200, "a binding after the last restart", repr(answer))
        print("PASS (%s): %d rounds, %d acknowledged bindings all kept"
              % (args.backend, args.rounds, len(all_acked)))
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if server is not None:
            server.kill()
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
