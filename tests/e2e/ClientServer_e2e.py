#!/usr/bin/env python3
"""Black-box test of the built zeltoken against the built zelserver, both real processes: bind a
fresh token home by `send-code` and `bind`, check the printed codes against an independent
computation (tests/tools/totp_reference.py, hmac/hashlib only) and against the service's
POST /v2/Verify, then replace the binding from the bound home; then a token home with no settings
of its own, provisioned by `zelserver client-settings` as the system-wide settings file. The
verification codes are read from the service's outbox. Exit 0 on success, 1 on a failed check.

  ClientServer_e2e.py --zelserver PATH --zeltoken PATH --reference PATH
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CheckFailed, ServerProcess, check, outbox_codes,  # noqa: E402
                     outbox_rows, post_verify as verify, server_settings, shared_settings,
                     write_ini)
from zelclient import Shared  # noqa: E402

# Shared values, deliberately not the compiled-in ones: both sides must read them from their
# settings files.
SHARED = Shared(cipher_key="client-server-e2e-cipher-key-32b", cipher_iv="cs-e2e-iv-16byte",
                signing_prefix="cs-e2e-s:", token_epoch=1262304000, store_id="424242")
PHONE = "13812340001"
NEW_PHONE = "13812340002"


def load_reference(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    import totp_reference  # noqa: E402
    return totp_reference


class Home:
    """A token home for the zeltoken binary, with the file credential store."""

    def __init__(self, binary, path, port, env=None):
        """With `port` None the home has no settings of its own; `env` adds variables."""
        self.binary = binary
        self.path = path
        self.env = env or {}
        os.mkdir(path, 0o700)
        if port is None:
            return
        values = shared_settings(SHARED)
        values.update({"service_host": "127.0.0.1:%d" % port,
                       "store_host": "127.0.0.1:%d" % port,
                       "credential_store": "file"})
        write_ini(os.path.join(path, "settings.ini"), values)

    def run(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTOKEN_")}
        env["ZELTOKEN_HOME"] = self.path
        env.update(self.env)
        before = time.time()
        done = subprocess.run([self.binary] + list(args), env=env, capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        after = time.time()
        return done.returncode, done.stdout.decode(), done.stderr.decode(), before, after

    def preferences(self):
        path = os.path.join(self.path, "preferences.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def secret(self):
        path = os.path.join(self.path, "credentials.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("secr")


def expected_codes(reference, phone, secret, offset, before, after):
    """The codes a run between `before` and `after` may show (two when a minute began)."""
    epoch = SHARED.token_epoch
    return {reference.token_code(phone, secret, offset, epoch, before),
            reference.token_code(phone, secret, offset, epoch, after)}


def no_secret_in(text, secrets):
    return all(s not in text for s in secrets)


def run_checks(reference, server, home, outbox):
    # A fresh home: send-code drives the bind phone screen.
    status, out, err, _, _ = home.run("send-code", PHONE)
    check(status == 0 and out == "发送成功\n", "send-code on a fresh home is sent",
          repr((status, out, err)))
    codes = outbox_codes(outbox, PHONE)
    check(len(codes) == 1 and re.fullmatch(r"[2-9A-HJ-NP-Z]{12}", codes[0]),
          "the service sent one code of 12 unambiguous symbols",
          codes)
    secret = codes[0]

    # Asked again at once, the service refuses within its resend interval (60 s) and says how
    # long to wait; the screen's alert stays as it is. The number is spelt another way (the
    # same phone key), so that the request is no replay of the first within the same second.
    status, out, err, _, _ = home.run("send-code", "+86 " + PHONE)
    wait = re.fullmatch(r"zeltoken: 服务以状态 429 拒绝了验证码请求：请等待 (\d+) 秒后再请求验证码\n",
                        err)
    check(status == 1 and out == "发送失败\n" and wait and 1 <= int(wait.group(1)) <= 60,
          "a second send-code at once says how long to wait", repr((status, out, err)))
    check(len(outbox_rows(outbox)) == 1, "the refused send sent no code", outbox_rows(outbox))

    # A wrong verification code is refused and binds nothing.
    wrong = secret[:-1] + ("2" if secret[-1] != "2" else "3")  # another code of the format
    status, out, err, _, _ = home.run("bind", PHONE, wrong)
    check(status == 1 and out == "验证失败\n请检查您的验证码！\n",
          "bind with a wrong code shows the verification alert", repr((status, out)))
    check("sn" not in home.preferences() and home.secret() is None, "nothing was stored")

    status, out, err, before, after = home.run("bind", PHONE, secret)
    check(status == 0 and re.fullmatch(r"\d{6}\n", out), "bind prints a code",
          repr((status, out, err)))
    prefs = home.preferences()
    check(prefs.get("sn") == PHONE and home.secret() == secret,
          "the binding is stored: phone and verification code", prefs)
    offset = prefs.get("time")
    check(isinstance(offset, int) and abs(offset) <= 2,
          "calibration against the same machine's service gives an offset near 0", offset)
    check(out.strip() in expected_codes(reference, PHONE, secret, offset, before, after),
          "the printed code is the independent computation's", out)
    check(no_secret_in(err, [secret, "secret_key", "/v2/Activation"]),
          "the diagnostics carry no secret", err)

    status, out, err, before, after = home.run("code")
    code = out.strip()
    check(status == 0 and code in expected_codes(reference, PHONE, secret, offset, before,
                                                  after),
          "`zeltoken code` shows the bound token's code", repr((status, out, err)))
    answer = verify(server.port, PHONE, code)
    check(answer == (200, {"ok": True}), "the service verifies the code", answer)

    # The bound home: send-code and bind drive the replace phone screen.
    status, out, err, _, _ = home.run("send-code", NEW_PHONE)
    check(status == 0 and out == "发送成功\n", "send-code on the bound home is sent",
          repr((status, out, err)))
    codes = outbox_codes(outbox, NEW_PHONE)
    check(len(codes) == 1, "the service sent a code to the new phone", codes)
    new_secret = codes[0]
    status, out, err, _, _ = home.run("bind", NEW_PHONE, "x" + new_secret)
    check(status == 1 and out == "验证失败\n请检查您的验证码！\n",
          "a refused replacement shows the verification alert", repr((status, out)))
    check(home.preferences().get("sn") == PHONE and home.secret() == secret,
          "the previous binding stays after a refused replacement")

    status, out, err, before, after = home.run("bind", NEW_PHONE, new_secret)
    check(status == 0 and re.fullmatch(r"\d{6}\n", out), "the replacement prints a code",
          repr((status, out, err)))
    prefs = home.preferences()
    check(prefs.get("sn") == NEW_PHONE and home.secret() == new_secret,
          "the new binding replaced the old one", prefs)
    check(out.strip() in expected_codes(reference, NEW_PHONE, new_secret, prefs.get("time"),
                                        before, after),
          "the replacement's code is the independent computation's", out)

    status, out, err, before, after = home.run("code")
    code = out.strip()
    check(status == 0 and code in expected_codes(reference, NEW_PHONE, new_secret,
                                                  prefs.get("time"), before, after),
          "`zeltoken code` shows the new binding's code", repr((status, out, err)))
    answer = verify(server.port, NEW_PHONE, code)
    check(answer == (200, {"ok": True}), "the service verifies the new binding's code", answer)


def run_provisioned_checks(reference, server, zelserver, settings, zeltoken, workdir, outbox):
    """`zelserver client-settings` installed as the system-wide settings file (XDG_CONFIG_DIRS
    points at a folder of the test's) serves a token with no settings of its own."""
    done = subprocess.run([zelserver, "--settings", settings, "client-settings", "--host",
                           "127.0.0.1:%d" % server.port], capture_output=True, timeout=30)
    check(done.returncode == 0 and done.stderr == b"", "client-settings prints the token's file",
          repr((done.returncode, done.stderr)))
    xdg = os.path.join(workdir, "xdg")
    os.makedirs(os.path.join(xdg, "zeltoken"), 0o755)
    system_file = os.path.join(xdg, "zeltoken", "settings.ini")
    with open(system_file, "wb") as f:
        f.write(done.stdout)
    os.chmod(system_file, 0o644)
    # No session bus: the token's default credential store is then its file.
    runtime = os.path.join(workdir, "runtime")
    os.mkdir(runtime, 0o700)
    home = Home(zeltoken, os.path.join(workdir, "plain-home"), None,
                env={"XDG_CONFIG_DIRS": xdg, "XDG_RUNTIME_DIR": runtime,
                     "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(runtime, "none"),
                     "DISPLAY": "", "WAYLAND_DISPLAY": ""})
    phone = "13812340003"
    status, out, err, _, _ = home.run("send-code", phone)
    check(status == 0 and out == "发送成功\n", "a token with only the system file sends a code",
          repr((status, out, err)))
    secret = outbox_codes(outbox, phone)[-1]
    status, out, err, _, _ = home.run("bind", phone, secret)
    check(status == 0 and re.fullmatch(r"\d{6}\n", out), "and binds", repr((status, out, err)))
    check(not os.path.exists(os.path.join(home.path, "settings.ini")),
          "the token home has no settings file of its own")
    status, out, err, before, after = home.run("code")
    offset = home.preferences().get("time")
    check(status == 0 and out.strip() in expected_codes(reference, phone, secret, offset, before,
                                                         after),
          "its code is the independent computation's", repr((status, out, err)))
    answer = verify(server.port, phone, out.strip())
    check(answer == (200, {"ok": True}), "the service verifies the provisioned token's code",
          answer)

    # A system file other users could change is refused: the token says so and sends nothing.
    os.chmod(system_file, 0o666)
    sent = len(outbox_rows(outbox))
    status, out, err, _, _ = home.run("send-code", "13812340004")
    check(status == 1 and "can be written by other users" in err and system_file in err,
          "a system file others can write is refused", repr((status, out, err)))
    check(len(outbox_rows(outbox)) == sent, "and nothing was sent")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--zeltoken", required=True)
    parser.add_argument("--reference", required=True)
    args = parser.parse_args()
    reference = load_reference(args.reference)
    with tempfile.TemporaryDirectory(prefix="zel-client-server-") as workdir:
        outbox = os.path.join(workdir, "outbox.jsonl")
        settings = os.path.join(workdir, "zelserver.ini")
        write_ini(settings, server_settings(SHARED, workdir,
                                            "sqlite:" + os.path.join(workdir, "data", "zel.db"),
                                            threads=4, database_pool=2))
        server = ServerProcess(args.zelserver, settings, workdir,
                               os.path.join(workdir, "zelserver.stderr"))
        try:
            home = Home(args.zeltoken, os.path.join(workdir, "home"), server.port)
            run_checks(reference, server, home, outbox)
            run_provisioned_checks(reference, server, args.zelserver, settings, args.zeltoken,
                                   workdir, outbox)
        except CheckFailed as failure:
            print("FAIL %s" % failure, flush=True)
            server.stop()
            print(server.log()[-4000:])
            return 1
        except Exception:  # a broken test is a failed test
            traceback.print_exc()
            server.stop()
            return 1
        server.stop()
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
