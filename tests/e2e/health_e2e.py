#!/usr/bin/env python3
"""A health check that tells the truth, against the built zelserver on SQLite:
  - its data folder on a small tmpfs (in a mount namespace of the test's own), filled up: the
    writes fail (503) and /healthz is 503 too, until room is made, when /healthz is 200 again
    without any other request and codes are sent and bound again;
  - the database file removed while serving: /healthz is 503 at once, and no binding is
    acknowledged after it (a code sent before the removal does not bind, no new code is sent);
    the next start refuses the missing database.
Exit 0 on success, 1 on a failed check, 77 when no tmpfs can be mounted (not root, no mount
namespace).

  health_e2e.py --zelserver PATH
"""
import argparse
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, ServerProcess, bind_token, check,  # noqa: E402
                     outbox_codes, server_settings, write_ini)
from zelclient import Client, Shared  # noqa: E402

SHARED = Shared(cipher_key="health-test-phone-cipher-key-32b", cipher_iv="health-test-iv16",
                signing_prefix="hlthsig1:", token_epoch=1262304000, store_id="555000666")
NAMESPACE = "ZEL_HEALTH_E2E_NAMESPACE"


def health(server):
    """(status, reason) of GET /healthz, on the admin listener where there is one."""
    port = getattr(server, "admin_port", None) or server.port
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=10) as answer:
            return answer.status, None
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"{}").get("reason")


def fill(folder):
    """Writes a file into `folder` until the file system has no room left; gives its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for chunk in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return path


def code_request(client, phone):
    answer, _ = client.signed_put(client.code_request_target(phone))
    return answer.status


def activation(client, phone, code):
    answer, _ = client.signed_put(client.activation_target(phone,
                                                           client.activation_code(phone, code)))
    return answer.status


def run(binary, workdir, disk):
    settings = os.path.join(workdir, "settings.ini")
    outbox = os.path.join(workdir, "outbox.jsonl")  # the SMS, off the small disk
    values = server_settings(SHARED, workdir, "sqlite:" + os.path.join(disk, "data",
                                                                       "zelserver.db"))
    values["data_dir"] = os.path.join(disk, "data")
    write_ini(settings, values)
    server = ServerProcess(binary, settings, workdir, os.path.join(workdir, "server.stderr"))
    try:
        client = Client(server.port, SHARED)
        check(health(server)[0] == 200, "/healthz is 200 on a fresh service")
        bind_token(client, outbox, "13960000001")
        # The binding's truncating checkpoint runs after its answer: once it has cut the WAL,
        # filling the disk leaves no room it could give back later.
        wal = os.path.join(disk, "data", "zelserver.db-wal")
        deadline = time.monotonic() + 10
        while os.path.getsize(wal) != 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        check(os.path.getsize(wal) == 0, "the binding's checkpoint cut the WAL")

        filler = fill(disk)
        statuses = [code_request(client, "1396000001%d" % n) for n in range(3)]
        check(statuses == [503] * 3, "on a full disk the writes fail", statuses)
        check(health(server) == (503, "the last write failed"),
              "and /healthz is 503, naming the failed write", health(server))
        check(health(server)[0] == 503, "still 503 while the disk is full: the check's own write "
              "fails too")
        os.remove(filler)
        check(health(server)[0] == 200, "with room again /healthz is 200, before any request")
        bind_token(client, outbox, "13960000002")
        print("ok   codes are sent and bound again", flush=True)

        waiting = "13960000003"
        check(code_request(client, waiting) == 202, "a code is sent before the removal")
        code = outbox_codes(outbox, waiting)[-1]
        os.remove(os.path.join(disk, "data", "zelserver.db"))
        check(health(server) == (503, "the database file was removed or replaced"),
              "once the database file is removed /healthz is 503 at once", health(server))
        check(activation(client, waiting, code) == 503,
              "the code sent before the removal binds nothing (503)")
        acknowledged = []
        for n in range(10):
            phone = "1396000010%d" % n
            status = code_request(client, phone)
            if status in (200, 202):
                acknowledged.append((phone, status))
                codes = outbox_codes(outbox, phone)
                if codes and activation(client, phone, codes[-1]) == 200:
                    acknowledged.append((phone, "bound"))
        check(not acknowledged, "no code sent and no binding acknowledged after the removal",
              acknowledged)
        check(health(server)[0] == 503, "and /healthz stays 503")
    finally:
        server.stop()
    check(server.proc.returncode == 0, "the service stops cleanly", server.log()[-1000:])
    again = subprocess.run([binary, "--settings", settings, "serve"], capture_output=True,
                           text=True, cwd=workdir, timeout=30)
    check(again.returncode == 1 and "missing" in again.stderr,
          "the next start refuses the missing database", again.stderr[-500:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    args = parser.parse_args()
    if os.environ.get(NAMESPACE) != "1":
        # Again inside a mount namespace of its own: the tmpfs goes away with the test.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            print("SKIP: mounting a tmpfs needs root and unshare")
            return SKIP
        env = dict(os.environ, **{NAMESPACE: "1"})
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env=env)
        return done.returncode
    workdir = tempfile.mkdtemp(prefix="zelserver-health-")
    disk = os.path.join(workdir, "disk")
    os.mkdir(disk, 0o700)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", disk],
                             capture_output=True, text=True)
    try:
        if mounted.returncode != 0:
            print("SKIP: cannot mount a tmpfs: %s" % mounted.stderr.strip())
            return SKIP
        run(args.zelserver, workdir, disk)
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        log = os.path.join(workdir, "server.stderr")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                print("--- zelserver stderr ---\n%s" % f.read()[-4000:])
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if mounted.returncode == 0:
            subprocess.run(["umount", disk], capture_output=True)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
