#!/usr/bin/env python3
"""The relying parties' events and the SMS webhook's signature, with the real zelserver binary on
each database and two receivers on loopback written here: every SMS and every event carries
X-Zelserver-Signature, checked with python's hmac under the key of its own file; a receiver gets
`bound` and `rebound`; an event queued while its receiver is down arrives after the receiver and
zelserver are both restarted; the operator's unbind in another process reaches it as `unbound`; key files that are not private, or events without a key, stop the
start. Exit 0 on success, 1 on a failed check, 77 when PostgreSQL is not installed.

  events_e2e.py --zelserver PATH --backend sqlite|postgresql
"""
import argparse
import hashlib
import hmac
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess, check,  # noqa: E402
                     free_port, server_settings, write_ini)
from zelclient import Client, Shared  # noqa: E402

PHONE = "13812345678"
SHARED = Shared(cipher_key="evnt-test-phone-cipher-key-32byt", cipher_iv="evnt-test-iv-16b",
                signing_prefix="evntsign:", token_epoch=1262304000, store_id="555000222")
SMS_KEY = "sms-relay-key-3f9a0c1e5b7d2f4a"
EVENTS_KEY = "relying-party-key-8e1c4b7a2d5f9036"
WAIT_S = 15  # for something that is expected within a second or two


class Receiver:
    """An HTTP receiver on a fixed loopback port that records every POST (path, headers, raw
    body) and answers 200; it can be stopped and started again on the same port."""

    def __init__(self, port):
        self.port = port
        self.posts = []
        self.changed = threading.Condition()
        self.server = None

    def start(self):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.changed:
                    receiver.posts.append((self.path, dict(self.headers), body))
                    receiver.changed.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def wait(self, count, what, within=WAIT_S):
        """The first `count` posts, once there are that many (within `within` seconds)."""
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.posts) >= count, within):
                raise CheckFailed("%s: %d posts of %d came" % (what, len(self.posts), count))
            return list(self.posts[:count])


def signed_by(post, key):
    """Whether the post's X-Zelserver-Signature is HMAC-SHA256 of its raw body under `key`."""
    _, headers, body = post
    given = headers.get("X-Zelserver-Signature", "")
    expected = "sha256=" + hmac.new(key.encode(), body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(given, expected)


def private_file(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class Binder:
    """Binds PHONE as the token does, taking the code from the SMS receiver."""

    def __init__(self, client, sms):
        self.client, self.sms = client, sms
        self.stamp = int(time.time())
        self.sent = 0

    def __call__(self, what):
        # Each request a second of its own: a second request signed in the same second over
        # the same URL would be a replay.
        self.stamp += 1
        answer, _ = self.client.signed_put(self.client.code_request_target(PHONE), self.stamp)
        check(answer.status == 202, "%s: a code is sent" % what, repr(answer), echo=False)
        self.sent += 1
        message = self.sms.wait(self.sent, what)[-1]
        check(signed_by(message, SMS_KEY), "%s: the SMS webhook's signature checks" % what,
              repr(message[1]))
        check(not signed_by(message, EVENTS_KEY), "%s: and it is not the events' key" % what)
        code = json.loads(message[2])["code"]
        answer, _ = self.client.signed_put(
            self.client.activation_target(PHONE, self.client.activation_code(PHONE, code),
                                          model="Model_%d" % self.sent), self.stamp)
        check(answer.status == 200, "%s: bound" % what, repr(answer))
        return code


def check_event(post, kind, what, model):
    path, _, body = post
    check(path == "/events?party=e2e", "%s: POSTed to events_url" % what, path)
    check(signed_by(post, EVENTS_KEY), "%s: its signature checks under events_secret_file" % what)
    event = json.loads(body)
    check(event["event"] == kind and event["phone"] == PHONE and event["model"] == model
          and len(event["id"]) == 32 and abs(event["time"] - time.time()) < 120,
          "%s: a %s event of the phone and its device" % (what, kind), repr(event))
    return event["id"]


def refused_starts(zel, workdir, settings):
    """Key files not private, or events without a key, stop the start naming the setting."""
    world = private_file(os.path.join(workdir, "world_readable"), EVENTS_KEY + "\n", 0o644)
    for name, extra, needle in (
            ("events without a key", {"events_secret_file": None}, "events_secret_file"),
            ("an events key readable by others", {"events_secret_file": world}, "mode 0600"),
            ("an SMS key readable by others", {"webhook_secret_file": world}, "mode 0600")):
        values = dict(settings)
        for key, value in extra.items():
            if value is None:
                values.pop(key)
            else:
                values[key] = value
        path = os.path.join(workdir, "refused.ini")
        write_ini(path, values)
        done = subprocess.run([zel, "--settings", path, "serve"], capture_output=True, text=True,
                              cwd=workdir, timeout=30)
        check(done.returncode == 1 and needle in done.stderr,
              "%s stops the start" % name, repr((done.returncode, done.stderr[-300:])))
        check(EVENTS_KEY not in done.stderr, "%s: the key is not in the message" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgresql"], required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zelserver-events-e2e-")
    os.chmod(workdir, 0o755)
    cluster = PostgresCluster(workdir)
    sms, events = Receiver(free_port()), Receiver(free_port())
    server = None
    logs = ""
    try:
        if args.backend == "postgresql":
            if not cluster.available():
                print("SKIP: PostgreSQL binaries not found in %s" % cluster.bindir)
                return SKIP
            database_url = cluster.start()
        else:
            database_url = "sqlite:" + os.path.join(workdir, "data", "zelserver.db")
        keys = os.path.join(workdir, "keys")
        os.mkdir(keys, 0o700)
        values = server_settings(
            SHARED, workdir, database_url, resend_interval_s=0, sms_gateway="webhook",
            webhook_url="http://127.0.0.1:%d/sms" % sms.port,
            webhook_secret_file=private_file(os.path.join(keys, "sms"), SMS_KEY + "\n"),
            events_url="http://127.0.0.1:%d/events?party=e2e" % events.port,
            events_secret_file=private_file(os.path.join(keys, "events"), EVENTS_KEY + "\n"))
        settings = os.path.join(workdir, "settings.ini")
        write_ini(settings, values)
        refused_starts(args.zelserver, workdir, values)
        sms.start()
        events.start()

        def start():
            return ServerProcess(args.zelserver, settings, workdir,
                                 os.path.join(workdir, "server-%d.stderr" % time.time_ns()))

        server = start()
        bind = Binder(Client(server.port, SHARED), sms)
        codes = [bind("the first binding")]
        first = check_event(events.wait(1, "bound")[0], "bound", "the first binding", "Model_1")
        codes.append(bind("a second token for the phone"))
        second = check_event(events.wait(2, "rebound")[1], "rebound", "the second token",
                             "Model_2")
        check(first != second, "each event has an id of its own")

        # The receiver goes down; the third token's event waits in the queue.
        events.stop()
        began = time.monotonic()
        codes.append(bind("a third token while the receiver is down"))
        check(time.monotonic() - began < 5, "the dead receiver did not hold the requests")
        deadline = time.monotonic() + WAIT_S
        while "not delivered (try 1)" not in server.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        check("not delivered (try 1)" in server.log(), "its first try failed, and was logged")
        server.stop()
        logs += server.log()

        # Both come back: the queued event arrives at once, not 10 s after its first try.
        events.start()
        server = start()
        third = check_event(events.wait(3, "the queued rebound", within=5)[2], "rebound",
                            "the event queued while the receiver was down", "Model_3")
        check(third not in (first, second), "it is the third token's own event")

        # The operator's unbind, another process, queues its event; the serving one sends it.
        done = subprocess.run([args.zelserver, "--settings", settings, "unbind", PHONE],
                              capture_output=True, text=True, cwd=workdir, timeout=30)
        check(done.returncode == 0, "`zelserver unbind` removes the binding", done.stderr)
        check_event(events.wait(4, "unbound")[3], "unbound", "the operator's unbind", "Model_3")
        server.stop()
        logs += server.log()
        check(len(events.posts) == 4, "nothing was sent twice", repr(len(events.posts)))
        leaked = [s for s in [SMS_KEY, EVENTS_KEY] + codes if s in logs]
        check(not leaked, "the logs hold no key and no code", repr(leaked))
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
        sms.stop()
        events.stop()
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
