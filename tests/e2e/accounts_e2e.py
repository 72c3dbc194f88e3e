#!/usr/bin/env python3
"""The accounts of the real zelserver binary on each database: the operator's commands (add,
remove, list, import: all or nothing, a bad line named by its number) and POST /v2/Verify by user
name, where every name of one binding (its phone's spellings, its users) shares the binding's
steps and lockout. Exit 0 on success, 1 on a failed check, 77 when PostgreSQL is not installed.

  accounts_e2e.py --zelserver PATH --backend sqlite|postgresql
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess, bind_token,  # noqa: E402
                     check, post_verify, server_settings, write_ini)
from zelclient import Client, Shared, step_count, token_code  # noqa: E402

PHONE = "13812345678"
SHARED = Shared(cipher_key="acct-test-phone-cipher-key-32byt", cipher_iv="acct-test-iv-16b",
                signing_prefix="acctsign:", token_epoch=1262304000, store_id="555000111")


class Operator:
    def __init__(self, binary, settings, workdir):
        self.binary, self.settings, self.workdir = binary, settings, workdir

    def __call__(self, *args):
        return subprocess.run([self.binary, "--settings", self.settings] + list(args),
                              capture_output=True, text=True, cwd=self.workdir)

    def listing(self):
        done = self("account", "list")
        check(done.returncode == 0, "`account list` runs", done.stderr, echo=False)
        return [line.split("\t") for line in done.stdout.splitlines()[1:]]


def operator_checks(zel, workdir):
    def write(name, text):
        path = os.path.join(workdir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    added = zel("account", "add", "alice", "+86 138-1234-5678")
    check(added.returncode == 0, "`account add` stores alice under a spelling of the phone",
          added.stderr)
    check(zel.listing() == [["alice", "+86****5678", "no"]],
          "`account list` shows the phone masked (no token bound yet)", zel.listing())
    for user, phone, why in (("", "13812345678", "an empty name"),
                             ("u" * 257, "13812345678", "a name of 257 bytes"),
                             ("tab\tname", "13812345678", "a control character"),
                             ("bob", "no digits", "a phone without a digit")):
        done = zel("account", "add", user, phone)
        check(done.returncode == 1 and done.stderr.startswith("zelserver: "),
              "`account add` refuses %s" % why, done.stderr)
    check(zel("account", "add", "u" * 256, "13900000000").returncode == 0,
          "a name of 256 bytes is taken")
    check(zel("account", "remove", "u" * 256).returncode == 0, "`account remove` removes it")
    gone = zel("account", "remove", "u" * 256)
    check(gone.returncode == 1 and "no such account" in gone.stderr,
          "removing it again names no such account", gone.stderr)

    # An import with a bad line keeps nothing of the file, and names the line.
    bad = write("bad.txt", "# the VPN's users\nbob 13812345678\n\ncarol\t0086 138 1234 5678\n"
                           "dave\nerin 13912345678\n")
    done = zel("account", "import", bad)
    check(done.returncode == 1 and "line 5" in done.stderr and "nothing imported" in done.stderr,
          "an import with a bad line is refused, naming line 5", done.stderr)
    check([row[0] for row in zel.listing()] == ["alice"], "and nothing of it was stored")
    twice = write("twice.txt", "bob 13812345678\nbob 13900000000\n")
    done = zel("account", "import", twice)
    check(done.returncode == 1 and "line 2" in done.stderr,
          "a user named twice in an import is refused at its second line", done.stderr)
    good = write("good.txt", "# the VPN's users\r\nbob 13812345678\r\n\r\n"
                             "张三\t＋８６ １３８１２３４５６７８ \r\nalice 13812345678\r\nerin 13900000000\r\n")
    done = zel("account", "import", good)
    check(done.returncode == 0 and "3 added, 1 replaced" in done.stdout,
          "a good import (CRLF, comments, tabs, full-width digits) stores every line",
          done.stdout + done.stderr)
    missing = zel("account", "import", os.path.join(workdir, "nope.txt"))
    check(missing.returncode == 1, "a missing import file is an error", missing.stderr)


def verify_checks(zel, port, secret):
    now = time.time()
    step = step_count(now, SHARED.token_epoch)
    # The activation used the step before this one: this one and the next are left.
    codes = [token_code(PHONE, secret, s) for s in (step, step + 1)]
    near = {token_code(PHONE, secret, s) for s in range(step - 3, step + 4)}
    wrong = next("%06d" % n for n in range(1000000) if "%06d" % n not in near)
    listing = {row[0]: row[2] for row in zel.listing()}
    check(listing == {"alice": "yes", "bob": "yes", "erin": "no", "frank": "yes", "张三": "yes"},
          "`account list` shows which accounts have a token bound", listing)

    status, body = post_verify(port, None, codes[0], user="bob")
    check(status == 200 and body == {"ok": True}, "a verification by user name is accepted",
          repr((status, body)))
    for name, phone, user in (("alice", None, "alice"), ("张三", None, "张三"),
                              ("another spelling", "+86 138 1234 5678", None)):
        status, body = post_verify(port, phone, codes[0], user=user)
        check(status == 401 and body["error"] == "code already used",
              "the same code by %s is already used" % name, repr((status, body)))
    status, body = post_verify(port, "+86 138-1234-5678", codes[1])
    check(status == 200, "a spelling the token was not bound with finds the binding",
          repr((status, body)))
    for user in ("erin", "mallory"):
        status, body = post_verify(port, None, wrong, user=user)
        check(status == 404 and body["error"] == "user not bound",
              "%s (no token / no account) is answered 404" % user, repr((status, body)))

    # Ten wrong codes spread over every name of the binding lock it under each of them.
    names = [(None, "alice"), (None, "bob"), (None, "张三"), ("0086 13812345678", None),
             (PHONE, None)]
    for i in range(10):
        phone, user = names[i % len(names)]
        status, _ = post_verify(port, phone, wrong, user=user)
        check(status == 401, "wrong code %d is refused" % (i + 1), status, echo=False)
    for phone, user in names:
        status, body = post_verify(port, phone, wrong, user=user)
        check(status == 423 and body["error"] == "phone locked",
              "after ten wrong codes under five names, %s is locked" % (user or phone),
              repr((status, body)))
    unlocked = zel("unlock", "138 1234 5678")
    check(unlocked.returncode == 0, "the operator unlocks the phone", unlocked.stderr)
    status, body = post_verify(port, None, codes[1], user="张三")
    check(status == 401 and body["error"] == "code already used",
          "then a user name reaches the binding again", repr((status, body)))


LEGACY_PHONE, LEGACY_SECRET = "13700001234", "LEGACYSECRET"


def seed_legacy_binding(backend, database_url, cluster):
    """A binding as a version before phone keys left it (no key), written past the service."""
    sql = ("INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at) "
           "VALUES ('%s', '%s', 'd', 'p', 'm', '1', 0)" % (LEGACY_PHONE, LEGACY_SECRET))
    if backend == "sqlite":
        import sqlite3
        db = sqlite3.connect(database_url[len("sqlite:"):])
        with db:
            db.execute(sql)
        db.close()
    else:
        cluster.run("psql", "-h", cluster.dir, "-p", str(cluster.port), "-U", "postgres",
                    "-d", "zeltest", "-v", "ON_ERROR_STOP=1", "-c", sql)


def legacy_checks(port):
    step = step_count(time.time(), SHARED.token_epoch)
    code = token_code(LEGACY_PHONE, LEGACY_SECRET, step)
    status, body = post_verify(port, "+86 137-0000-1234", code)
    check(status == 200, "a binding from before keys is found by another spelling once served",
          repr((status, body)))
    status, body = post_verify(port, None, token_code(LEGACY_PHONE, LEGACY_SECRET, step + 1),
                               user="frank")
    check(status == 200, "and by the user of its account", repr((status, body)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgresql"], required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zelserver-accounts-e2e-")
    cluster = PostgresCluster(workdir)
    server = None
    try:
        if args.backend == "postgresql":
            if not cluster.available():
                print("SKIP: PostgreSQL binaries not found in %s" % cluster.bindir)
                return SKIP
            database_url = cluster.start()
        else:
            database_url = "sqlite:" + os.path.join(workdir, "data", "zelserver.db")
        settings = os.path.join(workdir, "settings.ini")
        write_ini(settings, server_settings(SHARED, workdir, database_url))
        zel = Operator(args.zelserver, settings, workdir)
        operator_checks(zel, workdir)
        seed_legacy_binding(args.backend, database_url, cluster)
        check(zel("account", "add", "frank", "+86 137 0000 1234").returncode == 0,
              "an account for the binding from before keys")
        server = ServerProcess(args.zelserver, settings, workdir,
                               os.path.join(workdir, "server.stderr"))
        secret = bind_token(Client(server.port, SHARED), os.path.join(workdir, "outbox.jsonl"),
                            PHONE)
        verify_checks(zel, server.port, secret)
        legacy_checks(server.port)
        server.stop()
        leaked = [s for s in (PHONE, secret) if s in server.log()]
        check(not leaked, "the log holds neither the phone nor the secret", repr(leaked))
        print("PASS (%s)" % args.backend)
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        if server is not None:
            print("--- stderr ---\n%s" % server.log()[-4000:])
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if server is not None:
            server.stop()
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
