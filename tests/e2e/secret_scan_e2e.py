#!/usr/bin/env python3
"""No secret in any output: the built zeltoken runs every verb that talks to the service
(send-code, bind, code, calibrate, info, check-update, a replacement) against the built
zelserver, and the service also gets verifications and refused requests. Every secret has a
unique canary: the verification codes (the service makes them; read from its outbox), the token
seeds and their HMAC keys, the codes, the encrypted phone numbers the URLs carry, and the
signing prefix, phone cipher key and IV, set in both settings files to values of their own.
Then every standard output and error and every file written anywhere under the run's folders
(home, data, runtime and temporary folders included) is scanned with tests/tools/secret_scan.py,
outside the credential store, the service's database, the outbox (which holds the codes by
design) and the settings files the test wrote. The codes may appear only on the standard output
of the verbs whose job is to print them (bind, code). Any hit fails.

  secret_scan_e2e.py --zelserver PATH --zeltoken PATH --reference PATH --scanner PATH
"""
import argparse
import hashlib
import importlib.util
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
                     post_verify as harness_verify, server_settings, shared_settings, write_ini)
from zelclient import Client, Shared, phone_path_form  # noqa: E402

SHARED = Shared(cipher_key="CANARYkey-9f3c2a7e5b1d4c8a6e0f21", cipher_iv="CANARYiv-4d7e1b9",
                signing_prefix="CnrySg7x:", token_epoch=1262304000, store_id="777000333")
PHONE = "13877770001"
NEW_PHONE = "13877770002"


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Run:
    """The run's folders and its processes' environment: everything a process could write to
    lies under `root`."""

    def __init__(self, root):
        self.root = root
        self.out = os.path.join(root, "out")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("ZELTOKEN_", "XDG_", "DBUS_"))}
        for name, var in (("home", "HOME"), ("config", "XDG_CONFIG_HOME"),
                          ("data-home", "XDG_DATA_HOME"), ("cache", "XDG_CACHE_HOME"),
                          ("runtime", "XDG_RUNTIME_DIR"), ("tmp", "TMPDIR")):
            path = os.path.join(root, name)
            os.mkdir(path, 0o700)
            self.env[var] = path
        os.mkdir(self.out)
        self.count = 0

    def output(self, name):
        self.count += 1
        return os.path.join(self.out, "%02d-%s" % (self.count, name))


def start_server(run, binary, settings):
    base = run.output("zelserver")
    return ServerProcess(binary, settings, run.root, base + ".stderr", env=run.env,
                         stdout_path=base + ".stdout")


def run_process(run, name, argv):
    """Runs to the end with both streams kept in files; gives (status, stdout, stdout path)."""
    base = run.output(name)
    done = subprocess.run(argv, env=run.env, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL, cwd=run.root)
    with open(base + ".stdout", "wb") as f:
        f.write(done.stdout)
    with open(base + ".stderr", "wb") as f:
        f.write(done.stderr)
    return done.returncode, done.stdout.decode("utf-8", "replace"), base + ".stdout"


def post_verify(port, phone, code):
    return harness_verify(port, phone, code)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--zeltoken", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--scanner", required=True)
    args = parser.parse_args()
    reference = load(args.reference, "totp_reference")
    scanner = load(args.scanner, "secret_scan")

    with tempfile.TemporaryDirectory(prefix="zel-secret-scan-") as root:
        run = Run(root)
        shared = shared_settings(SHARED)
        data = os.path.join(root, "data")
        outbox = os.path.join(root, "outbox.jsonl")
        server_ini = os.path.join(root, "zelserver.ini")
        write_ini(server_ini, server_settings(SHARED, root,
                                              "sqlite:" + os.path.join(data, "zel.db"),
                                              store_version="7.7.7", threads=4, database_pool=2))
        server = start_server(run, args.zelserver, server_ini)
        home = os.path.join(root, "token-home")
        os.mkdir(home, 0o700)
        write_ini(os.path.join(home, "settings.ini"),
                  dict(shared, service_host="127.0.0.1:%d" % server.port,
                       store_host="127.0.0.1:%d" % server.port, credential_store="file"))
        run.env["ZELTOKEN_HOME"] = home
        verification_codes, codes, allowed = [], [], []

        def zeltoken(*verb):
            return run_process(run, "zeltoken-" + verb[0], [args.zeltoken] + list(verb))

        def bind(phone):
            status, out, _ = zeltoken("send-code", phone)
            check(status == 0, "send-code %s is sent" % phone, out)
            sent = outbox_codes(outbox, phone)
            check(len(sent) >= 1, "the service sent a verification code")
            secret = sent[-1]
            verification_codes.append(secret)
            # Another code of the same format: its last symbol changed.
            wrong = secret[:-1] + ("2" if secret[-1] != "2" else "3")
            verification_codes.append(wrong)
            status, out, _ = zeltoken("bind", phone, wrong)
            check(status == 1, "bind with a wrong verification code is refused", out)
            before = time.time()
            status, out, path = zeltoken("bind", phone, secret)
            check(status == 0 and re.fullmatch(r"\d{6}\n", out), "bind %s prints a code" % phone,
                  out)
            allowed.append(path)
            codes.append(out.strip())
            return secret, before

        try:
            status, _, _ = zeltoken("calibrate")
            check(status == 0, "calibrate on a fresh home")
            status, _, _ = zeltoken("check-update")
            check(status == 0, "check-update")
            secret, started = bind(PHONE)
            status, out, path = zeltoken("code")
            check(status == 0, "code prints the code", out)
            allowed.append(path)
            codes.append(out.strip())
            check(post_verify(server.port, PHONE, out.strip()) == 200, "the service verifies it")
            check(post_verify(server.port, PHONE, "%06d" % ((int(out) + 1) % 1000000)) == 401,
                  "the service refuses a wrong code")
            status, _, _ = zeltoken("info")
            check(status == 0, "info")
            status, _, _ = zeltoken("calibrate")
            check(status == 0, "calibrate on a bound home")
            status, _, _ = zeltoken("check-update")
            check(status == 0, "check-update on a bound home")
            new_secret, _ = bind(NEW_PHONE)
            status, out, path = zeltoken("code")
            check(status == 0, "code after the replacement", out)
            allowed.append(path)
            codes.append(out.strip())

            # Refused requests of known signatures: a replay and a stale timestamp.
            client = Client(server.port, SHARED)
            target = client.code_request_target("13877770003")
            answer, (stamp, signature) = client.signed_put(target)
            check(answer.status == 202, "a code request of our own", repr(answer))
            verification_codes += outbox_codes(outbox, "13877770003")
            answer, _ = client.signed_put(target, timestamp=stamp, signature=signature)
            check(answer.status == 401, "its replay is refused", repr(answer))
            answer, _ = client.signed_put(target, timestamp=stamp - 10000)
            check(answer.status == 401, "a stale one is refused", repr(answer))
            status, _, _ = run_process(run, "zelserver-bindings",
                                       [args.zelserver, "--settings", server_ini, "bindings"])
            check(status == 0, "zelserver bindings")
            server.stop()

            # The codes of every step around the run, for both bindings and every offset seen.
            now = time.time()
            offsets = {0}
            with open(os.path.join(home, "preferences.json")) as f:
                offsets.add(json.load(f).get("time", 0))
            for phone, code in ((PHONE, secret), (NEW_PHONE, new_secret)):
                for offset in offsets:
                    for t in range(int(started) - 180, int(now) + 180, 60):
                        codes.append(reference.token_code(phone, code, offset,
                                                          SHARED.token_epoch, t))
            canaries = []
            for i, value in enumerate(verification_codes):
                canaries.append(scanner.Canary("verification code %d" % i, value))
            for phone, code in ((PHONE, secret), (NEW_PHONE, new_secret)):
                seed = "sn=%s&secret_key=%s" % (phone, code)
                canaries.append(scanner.Canary("token seed of %s" % phone, seed))
                canaries.append(scanner.Canary("HMAC key of %s" % phone,
                                               hashlib.sha1(seed.encode()).hexdigest()))
                canaries.append(scanner.Canary("encrypted %s" % phone,
                                               phone_path_form(phone, SHARED).split("\r\n")[0]))
            for value in sorted(set(codes)):
                canaries.append(scanner.Canary("code", value))
            canaries += [scanner.Canary("signing prefix", SHARED.signing_prefix),
                         scanner.Canary("phone cipher key", SHARED.cipher_key),
                         scanner.Canary("phone cipher IV", SHARED.cipher_iv)]
            excludes = [os.path.join(home, "credentials.json"), data, outbox, server_ini,
                        os.path.join(home, "settings.ini")]
            allows = [("code", path) for path in allowed]
            hits = scanner.scan([root], canaries, allows, excludes)
            scanned = list(scanner.files_under([root], excludes))
            print("scanned %d files with %d canaries" % (len(scanned), len(canaries)))
            scanner.report(hits)
            check(not hits, "no secret in any output or file")
            # The canaries are found where the values are by design: the scan can see them.
            check(scanner.scan([outbox], canaries, hex_runs=False),
                  "the outbox's verification codes are found by the same scan")
            check(len({p for p, _, _ in scanner.scan(allowed, canaries)}) == len(allowed),
                  "the printed codes are found by the same scan")
            check(any(p.endswith(".stderr") for p in scanned) and
                  os.path.join(home, "preferences.json") in scanned,
                  "the scan covered the logs and the preferences")
        except CheckFailed as failure:
            print("FAIL %s" % failure, flush=True)
            server.stop()
            return 1
        except Exception:
            traceback.print_exc()
            server.stop()
            return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
