#!/usr/bin/env python3
"""The audit trail and `unbind` of the real zelserver binary on each database: a bind, a
refused activation, a rebind, verifications (one behind a trusted proxy), a lockout, an unlock,
accounts and an unbind each leave their rows with the fields of the event (client, key id,
device fields), read back through `zelserver audit` as a table and as JSON lines; the table
itself, read past the service, holds no code, secret or key; after `unbind` the phone and its
user are answered 404, and an event older than audit_days is pruned at start. Exit 0 on
success, 1 on a failed check, 77 when PostgreSQL is not installed.

  audit_e2e.py --zelserver PATH --backend sqlite|postgresql
"""
import argparse
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess,  # noqa: E402
                     check, outbox_codes, post_verify, server_settings, write_ini)
from zelclient import (VERIFY_KEY, Client, Shared, raw_request, step_count,  # noqa: E402
                       token_code)

PHONE = "13812345678"
SPELLING = "+86 138-1234-5678"
SHARED = Shared(cipher_key="audit-test-phone-cipher-key-32by", cipher_iv="audit-test-iv-16",
                signing_prefix="audsign::", token_epoch=1262304000, store_id="555000222")
KEY_ID = hashlib.sha256(VERIFY_KEY.encode()).hexdigest()[:8]
PROXIED_CLIENT = "203.0.113.7"
COLUMNS = ["time", "event", "phone", "client", "key_id", "user", "device", "platform", "model",
           "version"]


class Operator:
    def __init__(self, binary, settings, workdir):
        self.binary, self.settings, self.workdir = binary, settings, workdir

    def __call__(self, *args):
        return subprocess.run([self.binary, "--settings", self.settings] + list(args),
                              capture_output=True, text=True, cwd=self.workdir)

    def events(self, *args):
        done = self("audit", "--json", *args)
        check(done.returncode == 0, "`audit --json %s` runs" % " ".join(args), done.stderr,
              echo=False)
        return [json.loads(line) for line in done.stdout.splitlines()]


def raw_audit_rows(backend, database_url, cluster):
    """Every row of the trail, every column, read straight from the database."""
    if backend == "sqlite":
        db = sqlite3.connect(database_url[len("sqlite:"):])
        rows = [list(map(str, row)) for row in db.execute("SELECT * FROM audit ORDER BY id")]
        db.close()
        return rows
    out = cluster.run("psql", "-h", cluster.dir, "-p", str(cluster.port), "-U", "postgres",
                      "-d", "zeltest", "-At", "-F", "\t", "-c", "SELECT * FROM audit ORDER BY id")
    return [line.split("\t") for line in out.splitlines()]


def seed_old_event(backend, database_url, cluster):
    sql = ("INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, "
           "platform, model, version) VALUES (1000, 'code-sent', '13900000000', '13900000000', "
           "'198.51.100.1', '', '', '', '', '', '')")
    if backend == "sqlite":
        db = sqlite3.connect(database_url[len("sqlite:"):])
        with db:
            db.execute(sql)
        db.close()
    else:
        cluster.run("psql", "-h", cluster.dir, "-p", str(cluster.port), "-U", "postgres",
                    "-d", "zeltest", "-v", "ON_ERROR_STOP=1", "-c", sql)


def wrong_code(secrets):
    now = time.time()
    near = {token_code(PHONE, s, st) for s in secrets
            for st in range(step_count(now, SHARED.token_epoch) - 3,
                            step_count(now, SHARED.token_epoch) + 4)}
    return next("%06d" % n for n in range(1000000) if "%06d" % n not in near)


def verify_behind_proxy(port, code):
    body = json.dumps({"phone": PHONE, "code": code}).encode()
    return raw_request(port, "POST", "/v2/Verify",
                       [("Content-Type", "application/json"),
                        ("Authorization", "Bearer " + VERIFY_KEY),
                        ("X-Forwarded-For", PROXIED_CLIENT)], body)


def run(args, workdir, cluster):
    if args.backend == "postgresql":
        if not cluster.available():
            print("SKIP: PostgreSQL binaries not found in %s" % cluster.bindir)
            return SKIP
        database_url = cluster.start()
    else:
        database_url = "sqlite:" + os.path.join(workdir, "data", "zelserver.db")
    settings = os.path.join(workdir, "settings.ini")
    outbox = os.path.join(workdir, "outbox.jsonl")
    write_ini(settings, server_settings(SHARED, workdir, database_url, resend_interval_s=0,
                                        lockout_failures=3, trusted_proxies="127.0.0.1",
                                        audit_days=30))
    zel = Operator(args.zelserver, settings, workdir)
    check(zel("audit").returncode == 0, "`audit` on a fresh database lists nothing")
    for bad in (["--since", "yesterday"], ["--phone", "no digits"], ["--bogus"], ["--since"]):
        done = zel("audit", *bad)
        check(done.returncode == 2, "`audit %s` is a usage error" % " ".join(bad), done.stderr)
    seed_old_event(args.backend, database_url, cluster)

    server = ServerProcess(args.zelserver, settings, workdir,
                           os.path.join(workdir, "server.stderr"))
    try:
        client = Client(server.port, SHARED)
        # An event from 1970 is past audit_days: the service prunes it, off the request path.
        deadline = time.time() + 10
        while zel.events("--phone", "13900000000") and time.time() < deadline:
            time.sleep(0.05)
        check(zel.events("--phone", "13900000000") == [],
              "an event older than audit_days is pruned at start")

        answer, _ = client.signed_put(client.code_request_target(PHONE))
        check(answer.status == 202, "a code is sent", repr(answer))
        first = outbox_codes(outbox, PHONE)[-1]
        wrong = wrong_code([first])
        answer, _ = client.signed_put(client.activation_target(PHONE, wrong))
        check(answer.status == 403, "an activation with a wrong code is refused", repr(answer))
        answer, _ = client.signed_put(client.activation_target(
            PHONE, client.activation_code(PHONE, first)))
        check(answer.status == 200, "the phone is bound", repr(answer))
        # A second of its own: the same request in the same second is a replay.
        answer, _ = client.signed_put(client.code_request_target(PHONE),
                                      timestamp=int(time.time()) + 1)
        check(answer.status == 202, "a second code is sent", repr(answer))
        second = outbox_codes(outbox, PHONE)[-1]
        answer, _ = client.signed_put(client.activation_target(
            PHONE, client.activation_code(PHONE, second), model="Other_Model", version="13"))
        check(answer.status == 200, "the phone is bound again by another device", repr(answer))

        step = step_count(time.time(), SHARED.token_epoch)
        status, _ = post_verify(server.port, SPELLING, token_code(PHONE, second, step))
        check(status == 200, "a verification of the new token is accepted", status)
        answer = verify_behind_proxy(server.port, token_code(PHONE, second, step + 1))
        check(answer.status == 200, "a verification behind the trusted proxy is accepted",
              repr(answer))
        wrong = wrong_code([first, second])
        for i in range(3):
            status, _ = post_verify(server.port, PHONE, wrong)
            check(status == 401, "wrong code %d is refused" % (i + 1), status, echo=False)
        status, _ = post_verify(server.port, PHONE, wrong)
        check(status == 423, "three wrong codes lock the phone", status)
        done = zel("unlock", SPELLING)
        check(done.returncode == 0, "the operator unlocks it", done.stderr)
        check(zel("account", "add", "alice", SPELLING).returncode == 0, "an account for it")
        check(zel("account", "add", "bob", "13900001111").returncode == 0, "and one for another")
        check(zel("account", "remove", "bob").returncode == 0, "which is removed")

        # Unbind: the binding goes, its account stays pointing at no binding, its counters stay.
        done = zel("unbind", "0086 138 1234 5678")
        check(done.returncode == 0 and done.stdout == "unbound 138****5678\n",
              "`unbind` removes the binding (named by another spelling)", done.stdout + done.stderr)
        status, body = post_verify(server.port, PHONE, token_code(PHONE, second, step + 1))
        check(status == 404 and body["error"] == "phone not bound",
              "a verification of the unbound phone is 404", repr((status, body)))
        status, body = post_verify(server.port, None, token_code(PHONE, second, step + 1),
                                   user="alice")
        check(status == 404 and body["error"] == "user not bound",
              "and of its user too", repr((status, body)))
        listing = zel("account", "list").stdout.splitlines()[1:]
        check(listing == ["alice\t+86****5678\tno"], "the account stays, bound to nothing",
              listing)
        check(zel("bindings").stdout.splitlines()[1:] == [], "no binding is left")
        again = zel("unbind", PHONE)
        check(again.returncode == 1 and "no binding" in again.stderr,
              "unbinding it again says there is none", again.stderr)
    finally:
        server.stop()

    events = zel.events("--phone", SPELLING)
    kinds = [e["event"] for e in events]
    expected = ["code-sent", "activation-refused", "bound", "code-sent", "rebound", "verify-ok",
                "verify-ok", "verify-failed", "verify-failed", "verify-failed", "locked",
                "unlocked", "account-added", "unbound"]
    check(kinds == expected, "the phone's events, in order", kinds)
    for e in events:
        check(sorted(e) == sorted(COLUMNS), "each JSON line has every field", e, echo=False)
        check(e["phone"] == "138****5678" or e["phone"] == "+86****5678",
              "the phone is masked", e, echo=False)
    by = {}
    for e in events:
        by.setdefault(e["event"], []).append(e)
    check(by["bound"][0]["client"] == "127.0.0.1" and by["bound"][0]["model"] == "Test_Model" and
          by["bound"][0]["version"] == "12" and by["bound"][0]["device"] == "ios" and
          by["bound"][0]["platform"] == "ios", "the binding's row has its client and device",
          by["bound"])
    check(by["rebound"][0]["model"] == "Other_Model" and by["rebound"][0]["version"] == "13",
          "the rebinding's row has the new device", by["rebound"])
    check([e["client"] for e in by["verify-ok"]] == ["127.0.0.1", PROXIED_CLIENT],
          "a verification's client is the one trusted_proxies gives", by["verify-ok"])
    check(all(e["key_id"] == KEY_ID for e in by["verify-ok"] + by["verify-failed"] + by["locked"]),
          "verifications name the caller's key id (SHA-256, 8 hex digits)", KEY_ID)
    check(all(e["key_id"] == "" for e in by["bound"] + by["code-sent"]),
          "other events name no key", events)
    check(by["unlocked"][0]["client"].startswith("operator:") and
          by["unbound"][0]["client"].startswith("operator:"),
          "the operator's events name the operator", by["unlocked"] + by["unbound"])
    check(by["unbound"][0]["model"] == "Other_Model",
          "the unbound row names the device it removed", by["unbound"])
    check(by["account-added"][0]["user"] == "alice", "the account row names the user",
          by["account-added"])
    everything = [e["event"] for e in zel.events()]
    check("account-removed" in everything and everything.count("account-added") == 2,
          "every phone's events without --phone", everything)
    check(zel.events("--since", "2100-01-01") == [], "--since in the future lists nothing")
    check(len(zel.events("--since", "1h")) == len(everything), "--since 1h lists all of them")

    table = zel("audit", "--phone", PHONE).stdout.splitlines()
    check(table[0].split("\t")[:3] == ["time (UTC)", "event", "phone"] and
          len(table) == len(expected) + 1, "the table form has a header and a line an event",
          table[:2])
    check(table[5].split("\t")[1] == "rebound" and "Other_Model" in table[5],
          "a table line holds the event and its device", table[5])

    # No code, secret or key anywhere in the table, every column read past the service.
    rows = raw_audit_rows(args.backend, database_url, cluster)
    check(len(rows) == len(everything), "the table holds one row per event", len(rows))
    now = step_count(time.time(), SHARED.token_epoch)
    codes = {token_code(PHONE, s, st) for s in (first, second) for st in range(now - 5, now + 3)}
    secrets = {first, second, VERIFY_KEY} | codes | set(outbox_codes(outbox, PHONE))
    leaked = [(s, row) for row in rows for s in secrets for cell in row if s in cell]
    check(not leaked, "no row holds a code, a secret or the verify key", leaked[:3])
    print("PASS (%s)" % args.backend)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgresql"], required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zelserver-audit-e2e-")
    cluster = PostgresCluster(workdir)
    try:
        return run(args, workdir, cluster)
    except CheckFailed as e:
        print("FAIL: %s" % e)
        log = os.path.join(workdir, "server.stderr")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                print("--- stderr ---\n%s" % f.read()[-4000:])
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
