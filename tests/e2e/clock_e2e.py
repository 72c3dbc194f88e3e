#!/usr/bin/env python3
"""The service's clock stepped under a running zelserver by libfaketime (its wall clock only: the
monotonic clock runs on, as when an operator or NTP sets the time):

- a code request captured at the right time, the clock an hour ahead (where another request
  prunes the replay cache), the clock set back: the captured request sent again is a replay;
- a token verified while the clock ran a day ahead, the clock set right: the owner's code is
  "code already used", /healthz, /metrics and the log say so, `zelserver clock-check` lists the
  binding and `zelserver reset-steps PHONE` makes the owner's code work again.

Exit 0 on success, 1 on a failed check, 77 when libfaketime is not installed (Debian: faketime).

  clock_e2e.py --zelserver PATH
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, ServerProcess, check, outbox_codes,  # noqa: E402
                     server_settings, write_ini)
from zelclient import Client, Shared, step_count, token_code  # noqa: E402

PHONE = "13812345678"
OTHER = "13900000000"
SHARED = Shared(cipher_key="e2e-test-phone-cipher-key-32byte", cipher_iv="e2e-test-iv-16by",
                signing_prefix="e2e-sign:", token_epoch=1262304000, store_id="555000111")
HOUR = 3600
DAY = 86400


class FakedClock:
    """The offset libfaketime reads at every call of the service (FAKETIME_NO_CACHE)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.set(0)

    def set(self, offset):
        with open(self.path + ".new", "w") as f:
            f.write("%+d\n" % offset)
        os.replace(self.path + ".new", self.path)
        self.offset = offset

    def now(self):
        return time.time() + self.offset


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    args = parser.parse_args()
    libraries = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    if not libraries:
        print("skip: libfaketime is not installed (apt-get install faketime)")
        return SKIP
    workdir = tempfile.mkdtemp(prefix="zelserver-clock-")
    server = None
    try:
        clock = FakedClock(os.path.join(workdir, "offset"))
        settings = os.path.join(workdir, "settings.ini")
        write_ini(settings, server_settings(SHARED, workdir,
                                            "sqlite:" + os.path.join(workdir, "zel.db")))
        env = dict(os.environ, LD_PRELOAD=libraries[0], FAKETIME_TIMESTAMP_FILE=clock.path,
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        # A build with AddressSanitizer wants its runtime first; libfaketime only wraps the
        # clock calls, which the sanitizer leaves alone.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
        server = ServerProcess(args.zelserver, settings, workdir,
                               os.path.join(workdir, "zelserver.stderr"), env=env)
        client = Client(server.port, SHARED)
        outbox = os.path.join(workdir, "outbox.jsonl")

        def put(target, timestamp=None, signature=None):
            stamp = int(clock.now()) if timestamp is None else timestamp
            return client.signed_put(target, timestamp=stamp, signature=signature)

        def code_now():
            return token_code(PHONE, secret, step_count(clock.now(), SHARED.token_epoch))

        admin = Client(server.admin_port, SHARED)

        def health():
            answer = admin.get("/healthz")
            return answer.status, answer.json()

        # A replay after the clock ran an hour ahead and was set back.
        answer, (stamp, sign) = put(client.code_request_target(PHONE))
        check(answer.status == 202, "a code request at the right time", repr(answer))
        clock.set(HOUR)
        answer, _ = put(client.code_request_target(OTHER))
        check(answer.status == 202, "another code request an hour ahead", repr(answer))
        clock.set(0)
        answer, _ = put(client.code_request_target(PHONE), timestamp=stamp, signature=sign)
        check(answer.status == 401 and answer.json().get("error") == "replayed request",
              "the captured request sent again after the step back is a replay", repr(answer))
        check(len(outbox_codes(outbox, PHONE)) == 1, "and sends no second SMS")

        # A day ahead: the token, calibrated to the service, is verified with that day's codes.
        secret = outbox_codes(outbox, PHONE)[0]
        now = clock.now()
        answer, _ = put(client.activation_target(PHONE, client.activation_code(PHONE, secret,
                                                                               now)))
        check(answer.status == 200, "the token is bound", repr(answer))
        check(health() == (200, {"ok": True}), "the health check says nothing")
        clock.set(DAY)
        answer = client.verify(PHONE, code_now())
        check(answer.status == 200, "a code a day ahead is accepted", repr(answer))
        check(health() == (200, {"ok": True}), "nothing is ahead of a clock a day ahead")
        clock.set(0)
        answer = client.verify(PHONE, code_now())
        check(answer.status == 401 and answer.json().get("error") == "code already used",
              "set right, the owner's code is refused as already used", repr(answer))

        status, body = health()
        report = body.get("clock", {})
        check(status == 200 and report.get("bindings_ahead") == 1 and
              DAY - 120 <= report.get("step_ahead_s", 0) <= DAY and
              report.get("see") == "zelserver clock-check",
              "the health check names the binding ahead of the clock", body)
        metrics = admin.get("/metrics").body.decode()
        check("zelserver_bindings_ahead_of_clock 1\n" in metrics,
              "and so does the metric", [l for l in metrics.splitlines() if "ahead" in l])
        check("clock check: 1 bindings have a last accepted step" in server.log(),
              "and the log", server.log()[-2000:])

        # The operator's commands, on the real clock (as the service's is now).
        checked = subprocess.run([args.zelserver, "--settings", settings, "clock-check"],
                                 capture_output=True, text=True, cwd=workdir, timeout=30)
        check(checked.returncode == 3 and "138****5678" in checked.stdout and
              "reset-steps" in checked.stdout and PHONE not in checked.stdout,
              "zelserver clock-check lists it, masked, and says what to do",
              checked.stdout + checked.stderr)
        reset = subprocess.run([args.zelserver, "--settings", settings, "reset-steps", PHONE],
                               capture_output=True, text=True, cwd=workdir, timeout=30)
        check(reset.returncode == 0 and ": 1 bindings" in reset.stdout,
              "zelserver reset-steps PHONE resets it", reset.stdout + reset.stderr)
        answer = client.verify(PHONE, code_now())
        check(answer.status == 200, "the owner's code works again", repr(answer))
        answer = client.verify(PHONE, code_now())
        check(answer.status == 401, "once", repr(answer))
        checked = subprocess.run([args.zelserver, "--settings", settings, "clock-check"],
                                 capture_output=True, text=True, cwd=workdir, timeout=30)
        check(checked.returncode == 0, "clock-check finds nothing ahead any more",
              checked.stdout + checked.stderr)
        audit = subprocess.run([args.zelserver, "--settings", settings, "audit", "--phone", PHONE,
                                "--json"], capture_output=True, text=True, cwd=workdir,
                               timeout=30)
        events = [json.loads(line) for line in audit.stdout.splitlines()]
        check(audit.returncode == 0 and
              [e["event"] for e in events if e["event"] == "steps-reset"] == ["steps-reset"],
              "the audit trail holds the reset", audit.stdout + audit.stderr)
        print("PASS")
        return 0
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        if server is not None:
            print(server.log()[-3000:])
        return 1
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
