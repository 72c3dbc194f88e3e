#!/usr/bin/env python3
"""Black-box test of the real zelserver binary: two processes on one database (SQLite file or a
private PostgreSQL cluster), driven by requests built independently of the project's code
(zelclient.py). Exit 0 on success, 1 on a failed check, 77 when PostgreSQL is not installed.

  server_e2e.py --zelserver PATH --backend sqlite|postgresql
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelclient  # noqa: E402
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess, check,  # noqa: E402
                     outbox_codes, server_settings, write_ini)
from zelclient import Client, Shared, step_count, token_code  # noqa: E402

PHONE = "13812345678"
SHARED = Shared(cipher_key="e2e-test-phone-cipher-key-32byte", cipher_iv="e2e-test-iv-16by",
                signing_prefix="e2e-sign:", token_epoch=1262304000, store_id="555000111")
STORE_VERSION = "9.9.9"


def write_settings(path, workdir, database_url):
    write_ini(path, server_settings(SHARED, workdir, database_url, store_version=STORE_VERSION,
                                    threads=8, database_pool=4),
              comment="e2e settings: the shared values and the service's own keys")


def start_server(binary, settings, name, workdir):
    return ServerProcess(binary, settings, workdir, os.path.join(workdir, name + ".stderr"),
                         name=name)


def wrong_code(phone, secret, now):
    """A six-digit code that is none of the codes of the steps around `now`."""
    step = step_count(now, SHARED.token_epoch)
    near = {token_code(phone, secret, s) for s in range(step - 3, step + 4)}
    return next("%06d" % n for n in range(1000000) if "%06d" % n not in near)


def run_checks(binary, settings, workdir, a, b):
    outbox = os.path.join(workdir, "outbox.jsonl")
    ca, cb = Client(a.port, SHARED), Client(b.port, SHARED)

    # The time request.
    answer = ca.get("/UtcNow/")
    text = answer.body.decode()
    check(answer.status == 200 and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", text),
          "GET /UtcNow/ answers yyyy-MM-dd HH:mm:ss", repr(answer))
    served = datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
    check(abs(served.timestamp() - time.time()) < 5, "the time is UTC", text)
    check(answer.headers.get("content-type", "").startswith("text/plain"), "time is text/plain")

    check(ca.get("/UtcNow%2F").status == 404, "the raw path counts, not its decoded form")
    check(ca.get("/UtcNow/?x=\xe6".encode("latin-1")).status == 400,
          "a GET with a byte outside ASCII is refused")

    # The help page and the store lookup.
    answer = ca.get("/help/default.html")
    page = answer.body.decode("utf-8")
    check(answer.status == 200 and "charset=utf-8" in answer.headers.get("content-type", ""),
          "help page is served as UTF-8 HTML", repr(answer))
    check('<meta charset="utf-8">' in page and "绑定手机号码" in page and "Calibrating" in page,
          "help page holds Chinese and English")
    answer = ca.get("/lookup?id=" + SHARED.store_id)
    lookup = answer.json()
    check(lookup["resultCount"] == 1 and lookup["results"][0]["version"] == STORE_VERSION
          and lookup["results"][0]["trackId"] == int(SHARED.store_id),
          "lookup of the store id lists the store version", answer.body)
    check(ca.get("/lookup?id=1").json()["resultCount"] == 0, "lookup of another id is empty")

    # The code request on A; the code arrives in the outbox.
    target = ca.code_request_target(PHONE)
    answer, (stamp, signature) = ca.signed_put(target)
    check(answer.status == 202, "code request answers 202", repr(answer))
    codes = outbox_codes(outbox, PHONE)
    check(len(codes) == 1 and re.fullmatch(r"[2-9A-HJ-NP-Z]{12}", codes[0]),
          "the code is in the outbox: 12 unambiguous symbols", codes)
    secret = codes[0]

    # The same bytes again, to the other process: the replay cache is in the database.
    answer = raw_replay(cb, ca, target, stamp, signature)
    check(answer.status == 401 and answer.json()["error"] == "replayed request",
          "a replayed request is refused by the other process", repr(answer))
    answer, _ = cb.signed_put(target, timestamp=stamp - 1)
    check(answer.status == 429, "a second code within 60 s is refused by the other process",
          repr(answer))
    wait = answer.headers.get("retry-after", "")
    check(wait.isdigit() and 0 < int(wait) <= 60,
          "the refusal says in Retry-After when to ask again (within the 60 s)", repr(answer.headers))
    check(len(outbox_codes(outbox, PHONE)) == 1, "no second code was sent")

    # Requests whose signing does not hold.
    now = int(time.time())
    act_target = cb.activation_target(PHONE, cb.activation_code(PHONE, secret))
    bad_sign = "0" * 32
    answer, _ = cb.signed_put(act_target, signature=bad_sign)
    check(answer.status == 401 and answer.json()["error"] == "bad signature",
          "a bad signature is refused", repr(answer))
    answer, _ = cb.signed_put(act_target, timestamp=now - 1000)
    check(answer.status == 401 and "window" in answer.json()["error"],
          "a stale timestamp is refused", repr(answer))
    tampered = act_target.replace("model=Test_Model", "model=Evil_Model")
    answer, _ = cb.signed_put(act_target, send_target=tampered)
    check(answer.status == 401 and answer.json()["error"] == "bad signature",
          "a tampered URL is refused", repr(answer))
    non_ascii = act_target.encode().replace(b"Test_Model", "测试".encode("utf-8"))
    answer, _ = cb.signed_put(non_ascii)
    check(answer.status == 400 and "ASCII" in answer.json()["error"],
          "a URL with bytes outside ASCII is refused", repr(answer))
    answer, _ = cb.signed_put(cb.activation_target(PHONE, wrong_code(PHONE, secret, time.time())))
    check(answer.status == 403, "an activation with a wrong code is refused", repr(answer))

    # The activation on B, with the code of the previous step.
    answer, (stamp, signature) = cb.signed_put(act_target)
    check(answer.status == 200, "the activation binds (200)", repr(answer))
    answer = raw_replay(ca, cb, act_target, stamp, signature)
    check(answer.status == 401, "the replayed activation is refused", repr(answer))

    listing = subprocess.run([binary, "--settings", settings, "bindings"], capture_output=True,
                             text=True, cwd=workdir)
    check(listing.returncode == 0 and "138****5678" in listing.stdout
          and "Test_Model" in listing.stdout and PHONE not in listing.stdout,
          "`zelserver bindings` lists the binding with the phone masked", listing.stdout)

    usage = subprocess.run([binary, "bogus"], capture_output=True, text=True, cwd=workdir)
    missing = subprocess.run([binary, "--settings", os.path.join(workdir, "nope.ini"), "bindings"],
                             capture_output=True, text=True, cwd=workdir)
    unknown = subprocess.run([binary, "--settings", settings, "unlock", "10000000000"],
                             capture_output=True, text=True, cwd=workdir)
    check(usage.returncode == 2 and "usage:" in usage.stderr and missing.returncode == 1
          and unknown.returncode == 1, "operator commands: usage 2, missing settings 1, "
          "unknown phone 1", (usage.returncode, missing.returncode, unknown.returncode))

    # Verification for the service's logins, and only for them.
    now = time.time()
    current = token_code(PHONE, secret, step_count(now, SHARED.token_epoch))
    strangers = [ca.verify(PHONE, current, key=None), ca.verify(PHONE, current, key="x" * 24),
                 cb.verify("13900000000", current, key=None)]
    check([a.status for a in strangers] == [401] * 3
          and len({a.body for a in strangers}) == 1,
          "a caller without a login server's key gets 401, bound or not", strangers)

    # A repeated Host is refused, whichever copy the signature covers.
    stamp = int(time.time())
    answer = zelclient.raw_request(ca.port, "PUT", ca.code_request_target(PHONE),
                                   [("Host", ca.host), ("TimeStamp", str(stamp)),
                                    ("sign", "0" * 32)])
    check(answer.status == 400, "a repeated Host header is refused", repr(answer))
    answer = ca.verify(PHONE, current)
    check(answer.status == 200 and answer.json() == {"ok": True}, "verify accepts the code",
          repr(answer))
    answer = cb.verify(PHONE, current)
    check(answer.status == 401 and answer.json()["ok"] is False,
          "the same code is refused the second time, also by the other process", repr(answer))
    # The reuse above proves the token and counts nothing; ten wrong codes in a row lock.
    wrong = wrong_code(PHONE, secret, now)
    statuses = [(ca if i % 2 else cb).verify(PHONE, wrong).status for i in range(10)]
    check(statuses == [401] * 10, "ten wrong codes are refused", statuses)
    following = token_code(PHONE, secret, step_count(now, SHARED.token_epoch) + 1)
    answer = ca.verify(PHONE, following)
    check(answer.status == 423 and answer.json()["error"] == "phone locked",
          "after ten failures in a row the phone is locked, even for the right code",
          repr(answer))
    unlock = subprocess.run([binary, "--settings", settings, "unlock", PHONE],
                            capture_output=True, text=True, cwd=workdir)
    check(unlock.returncode == 0 and PHONE not in unlock.stdout, "`zelserver unlock` unlocks",
          unlock.stdout + unlock.stderr)
    answer = cb.verify(PHONE, following)
    check(answer.status == 200, "after the unlock the next code is accepted", repr(answer))
    answer = ca.verify("13900000000", current)
    check(answer.status == 404, "an unbound phone is not found", repr(answer))

    # One code sent many times at once to both processes is accepted exactly once.
    other = "13700000001"
    answer, _ = cb.signed_put(cb.code_request_target(other))
    check(answer.status == 202, "a second phone is sent a code", repr(answer))
    other_secret = outbox_codes(outbox, other)[-1]
    # The token escapes nothing: a model name holding "%" is taken as sent.
    percent = ca.activation_target(other, ca.activation_code(other, other_secret)).replace(
        "model=Test_Model", "model=100%_Model")
    answer, _ = ca.signed_put(percent)
    check(answer.status == 200, "the second phone binds, its model holding a lone %", repr(answer))
    listing = subprocess.run([binary, "--settings", settings, "bindings"], capture_output=True,
                             text=True, cwd=workdir)
    check("100%_Model" in listing.stdout, "the model is stored as sent", listing.stdout)
    # The operator's endpoints are on the admin listener only; the public one knows none.
    health = Client(a.admin_port, SHARED).get("/healthz")
    metrics = Client(b.admin_port, SHARED).get("/metrics").body.decode()
    check(health.status == 200 and 'zelserver_requests_total{endpoint="activation",status="200"}'
          in metrics and "zelserver_sms_sent_total" in metrics,
          "/healthz answers 200 and /metrics counts the requests on the admin listener",
          metrics[:400])
    public = [ca.get(path).status for path in ("/metrics", "/healthz")]
    check(public == [404, 404], "/metrics and /healthz on the public listener: 404", public)
    admin = Client(a.admin_port, SHARED)
    check(admin.get("/UtcNow/").status == 404 and admin.verify(other, "123456").status == 404,
          "the admin listener answers nothing of the public one")
    code = token_code(other, other_secret, step_count(time.time(), SHARED.token_epoch))
    with ThreadPoolExecutor(max_workers=16) as pool:
        statuses = list(pool.map(lambda i: (ca if i % 2 else cb).verify(other, code).status,
                                 range(16)))
    check(statuses.count(200) == 1 and statuses.count(200) + statuses.count(401) +
          statuses.count(423) == 16, "16 concurrent uses of one code: exactly one accepted",
          statuses)
    return secret


def data_checks(binary, settings, workdir, backend, cluster, secret):
    """After the servers stopped: the data folder's modes under umask 022, no secret at rest or
    in `bindings`, and a lost database stopping `serve` instead of a fresh start."""
    data = os.path.join(workdir, "data")
    check(os.stat(data).st_mode & 0o777 == 0o700, "the data folder is 0700 under umask 022",
          oct(os.stat(data).st_mode))
    wide = [(n, oct(os.stat(os.path.join(data, n)).st_mode & 0o777)) for n in os.listdir(data)
            if os.stat(os.path.join(data, n)).st_mode & 0o077]
    check(not wide, "every file in the data folder is 0600 under umask 022", wide)
    check(os.path.exists(os.path.join(data, "secret.key")), "the secret key file was made")
    listing = subprocess.run([binary, "--settings", settings, "bindings"], capture_output=True,
                             text=True, cwd=workdir)
    check(listing.returncode == 0 and secret not in listing.stdout,
          "`zelserver bindings` never prints a secret", listing.stdout)

    def refused(what, needle):
        run = subprocess.run([binary, "--settings", settings, "serve"], capture_output=True,
                             text=True, cwd=workdir, timeout=30)
        check(run.returncode == 1 and needle in run.stderr,
              "serve stops with a clear error: " + what, (run.returncode, run.stderr[-500:]))

    if backend == "sqlite":
        db = os.path.join(data, "zelserver.db")
        with open(db, "rb") as f:
            check(secret.encode() not in f.read(), "the database file holds no plain secret")
        kept = os.path.join(workdir, "kept.db")
        shutil.copy(db, kept)
        os.remove(db)
        refused("a deleted database", "missing")
        check(not os.path.exists(db), "no fresh database in place of the deleted one")
        open(db, "wb").close()
        refused("a zero-length database", "empty")
        shutil.copy(kept, db)
        with open(db, "r+b") as f:
            f.seek(os.path.getsize(db) // 2)
            f.write(b"\x5a" * 4096)
        refused("a database with damaged pages", "SQLite")
    else:
        cluster.run("psql", "-h", cluster.dir, "-p", str(cluster.port), "-U", "postgres", "-d",
                    "zeltest", "-c", "DROP SCHEMA public CASCADE; CREATE SCHEMA public;")
        refused("an emptied database", "no zelserver tables")


def raw_replay(to, origin, target, stamp, signature):
    """The bytes of a request signed for `origin`, Host header included, sent to `to` (as a
    load balancer in front of both processes would pass them on)."""
    return zelclient.raw_request(to.port, "PUT", target,
                                 [("TimeStamp", str(stamp)), ("sign", signature)],
                                 host=origin.host)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgresql"], required=True)
    args = parser.parse_args()
    if shutil.which("openssl") is None:
        print("FAIL: the openssl command line is needed for the phone cipher")
        return 1

    workdir = tempfile.mkdtemp(prefix="zelserver-e2e-")
    cluster = PostgresCluster(workdir)
    servers = []
    try:
        if args.backend == "postgresql":
            if not cluster.available():
                print("SKIP: PostgreSQL binaries not found in %s" % cluster.bindir)
                return SKIP
            database_url = cluster.start()
        else:
            database_url = "sqlite:" + os.path.join(workdir, "data", "zelserver.db")
        settings = os.path.join(workdir, "settings.ini")
        write_settings(settings, workdir, database_url)
        os.umask(0o022)  # the usual umask: the service's data must stay its own anyway
        servers.append(start_server(args.zelserver, settings, "a", workdir))
        servers.append(start_server(args.zelserver, settings, "b", workdir))
        secret = run_checks(args.zelserver, settings, workdir, servers[0], servers[1])
        logs = ""
        for server in servers:
            server.stop()
            logs += server.log()
        codes = [server.proc.returncode for server in servers]
        check(codes == [0, 0], "both servers stop cleanly on SIGTERM (exit 0)", codes)
        check("138****5678" in logs, "the logs name the phone masked")
        data_checks(args.zelserver, settings, workdir, args.backend, cluster, secret)
        leaked = [s for s in (PHONE, secret, zelclient.phone_path_form(PHONE, SHARED)) if s in logs]
        check(not leaked, "the logs hold neither the phone, the code nor the encrypted phone",
              repr(leaked))
        print("PASS (%s)" % args.backend)
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        for server in servers:
            print("--- %s stderr ---\n%s" % (server.name, server.log()[-4000:]))
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        for server in servers:
            server.stop()
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
