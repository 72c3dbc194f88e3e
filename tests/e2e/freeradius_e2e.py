#!/usr/bin/env python3
"""FreeRADIUS (Debian's 3.2, started by contrib/freeradius/run.sh) in front of the real zelserver
on loopback, asked by radclient as a VPN gateway would: the code alone, and a password followed
by the code; a dead service and one that never answers are rejected within the budget. Exit 0 on
success, 1 on a failed check, 77 when FreeRADIUS, rlm_rest or radclient is not installed.

  freeradius_e2e.py --zelserver PATH --run-sh contrib/freeradius/run.sh
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, ServerProcess, bind_token, check,  # noqa: E402
                     free_port, server_settings, write_ini)
from zelclient import VERIFY_KEY, Client, Shared, step_count, token_code  # noqa: E402

PHONE = "13812345678"
SHARED = Shared(cipher_key="radius-test-phone-cipher-key-32b", cipher_iv="radius-test-iv16",
                signing_prefix="rad-sign:", token_epoch=1262304000, store_id="555000111")
SECRET = "radius-e2e-secret"
# The rest call's budget (connect 2 s, transfer 3 s) and FreeRADIUS's reject_delay of 1 s.
BUDGET_S = 3 + 1


def missing_parts():
    missing = [name for name in ("freeradius", "radclient") if shutil.which(name) is None]
    if not os.path.exists("/usr/lib/freeradius/rlm_rest.so"):
        missing.append("rlm_rest (freeradius-rest)")
    return missing


class Radius:
    """run.sh in the foreground on a free UDP port, until stopped."""

    def __init__(self, run_sh, url, key_file, workdir, name, mode="code", users=None):
        self.port = free_port()
        self.log_path = os.path.join(workdir, name + ".log")
        self.log_file = open(self.log_path, "wb")
        args = [run_sh, url, key_file, str(self.port), SECRET, mode] + ([users] if users else [])
        self.proc = subprocess.Popen(args, stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline and self.proc.poll() is None:
            if b"Ready to process requests" in self.log():
                return
            time.sleep(0.05)
        raise CheckFailed("FreeRADIUS (%s) did not start: %s" % (name, self.log().decode()[-3000:]))

    def log(self):
        self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read()

    def ask(self, user, password, dictionary_dir, authenticator=True, timeout=15):
        """One Access-Request (with a Message-Authenticator unless told); gives (the answer's code
        name or None, seconds taken)."""
        request = 'User-Name = "%s", User-Password = "%s"' % (user, password)
        request += ", Message-Authenticator = 0x00\n" if authenticator else "\n"
        started = time.monotonic()
        out = subprocess.run(["radclient", "-d", dictionary_dir, "-r", "1", "-t", str(timeout),
                              "127.0.0.1:%d" % self.port, "auth", SECRET],
                             input=request.encode(), capture_output=True, timeout=40)
        taken = time.monotonic() - started
        text = out.stdout.decode("utf-8", "replace") + out.stderr.decode("utf-8", "replace")
        for answer in ("Access-Accept", "Access-Reject", "Access-Challenge"):
            if "Received " + answer in text:
                return answer, taken
        return None, taken

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()


def argument_checks(run_sh, key_file, workdir):
    """What run.sh refuses before FreeRADIUS starts: texts that would end a quoted string of the
    configuration or expand in it (${...} as it is read, %{...} in each request), a key file
    others can read, a key that is not one plain line, and a port that is not one of 1 to 65535
    (FreeRADIUS takes 0 for its default port, 1812, instead of the one asked for)."""
    def key(name, text, mode):
        path = os.path.join(workdir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        os.write(fd, text.encode())
        os.close(fd)
        os.chmod(path, mode)
        return path

    readable = key("readable.key", "abc123\n", 0o644)
    quoted = key("quoted.key", 'abc"123\n', 0o600)
    url = "http://127.0.0.1:1"
    rows = (
        ("a quote in the secret", [url, key_file, "18120", 'se"cret']),
        ("${...} in the secret", [url, key_file, "18120", "se${x}cret"]),
        ("%{...} in the secret", [url, key_file, "18120", "se%{User-Name}cret"]),
        ("a blank in the secret", [url, key_file, "18120", "se cret"]),
        ("a line break in the secret", [url, key_file, "18120", "se\ncret"]),
        ("a quote in the URL", [url + '/"', key_file, "18120", "secret"]),
        ("%{...} in the URL", [url + "/%{User-Name}", key_file, "18120", "secret"]),
        ("another scheme", ["ftp://127.0.0.1:1", key_file, "18120", "secret"]),
        ("a key file others can read", [url, readable, "18120", "secret"]),
        ("a key with a quote", [url, quoted, "18120", "secret"]),
        ("port 0", [url, key_file, "0", "secret"]),
        ("port 65536", [url, key_file, "65536", "secret"]),
        ("a port with a letter", [url, key_file, "18a", "secret"]),
        ("another mode", [url, key_file, "18120", "secret", "password"]),
    )
    for what, arguments in rows:
        proc = subprocess.Popen([run_sh] + arguments, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            said = proc.communicate(timeout=10)[1]
            refused = proc.returncode in (1, 2) and said.startswith(("run.sh: ", "usage: "))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGTERM)  # run.sh and the FreeRADIUS it started
            proc.communicate()
            refused, said = False, "FreeRADIUS was started"
        check(refused, "run.sh refuses %s" % what, said)


def run(args, workdir):
    outbox = os.path.join(workdir, "outbox.jsonl")
    settings = os.path.join(workdir, "settings.ini")
    database = "sqlite:" + os.path.join(workdir, "data", "zelserver.db")
    write_ini(settings, server_settings(SHARED, workdir, database))
    key_file = os.path.join(workdir, "relying-party.key")
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (VERIFY_KEY + "\n").encode())
    os.close(fd)
    users = os.path.join(workdir, "users")
    with open(users, "w") as f:
        f.write('alice\tCleartext-Password := "s3cret pass"\n')
    dictionary_dir = os.path.join(workdir, "radclient")
    os.mkdir(dictionary_dir)
    open(os.path.join(dictionary_dir, "dictionary"), "w").close()

    argument_checks(args.run_sh, key_file, workdir)
    server = ServerProcess(args.zelserver, settings, workdir, os.path.join(workdir, "server.err"))
    radii = []
    try:
        secret = bind_token(Client(server.port, SHARED), outbox, PHONE)
        added = subprocess.run([args.zelserver, "--settings", settings, "account", "add", "alice",
                                "+86 138-1234-5678"], capture_output=True, text=True)
        check(added.returncode == 0, "an account alice for the bound phone", added.stderr)
        url = "http://127.0.0.1:%d" % server.port
        code_only = Radius(args.run_sh, url, key_file, workdir, "code")
        radii.append(code_only)
        with_password = Radius(args.run_sh, url, key_file, workdir, "password", "password+code",
                               users)
        radii.append(with_password)

        step = step_count(time.time(), SHARED.token_epoch)
        now_code, next_code = (token_code(PHONE, secret, s) for s in (step, step + 1))
        wrong = next("%06d" % n for n in range(1000000)
                     if "%06d" % n not in {token_code(PHONE, secret, s)
                                           for s in range(step - 3, step + 4)})
        ask = lambda radius, user, password: radius.ask(user, password, dictionary_dir)[0]  # noqa

        answer, _ = code_only.ask("alice", now_code, dictionary_dir, authenticator=False, timeout=2)
        check(answer is None, "a request without a Message-Authenticator is not answered", answer)
        check(ask(code_only, "alice", now_code) == "Access-Accept", "code only: the code is accepted")
        check(ask(code_only, "alice", now_code) == "Access-Reject", "code only: the same code again is rejected")
        check(ask(code_only, "alice", wrong) == "Access-Reject", "code only: a wrong code is rejected")
        check(ask(code_only, "mallory", next_code) == "Access-Reject",
              "code only: a user without an account is rejected")
        # A name that would end the JSON text if it were spliced in unescaped.
        check(ask(code_only, 'x\\",\\"user\\":\\"alice', next_code) == "Access-Reject",
              "code only: a name with quotes cannot become another user")
        check(ask(code_only, "alice", next_code[:5]) == "Access-Reject",
              "code only: five digits are rejected")

        check(ask(with_password, "alice", "wrong pass" + next_code) == "Access-Reject",
              "password+code: a wrong password with the right code is rejected")
        check(ask(with_password, "alice", next_code) == "Access-Reject",
              "password+code: the code without the password is rejected")
        check(ask(with_password, "alice", "s3cret pass" + next_code) == "Access-Accept",
              "password+code: the password and the code are accepted (the wrong password before "
              "did not use the code up)")
        check(ask(with_password, "alice", "s3cret pass" + wrong) == "Access-Reject",
              "password+code: the password with a wrong code is rejected")

        # The service gone: refused at once, so rejected at once (after reject_delay).
        server.stop()
        answer, taken = code_only.ask("alice", next_code, dictionary_dir)
        check(answer == "Access-Reject" and taken < BUDGET_S + 1,
              "the service stopped: Access-Reject within the budget", "%s in %.1f s" % (answer, taken))

        # A listener that takes the connection and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        try:
            hung = Radius(args.run_sh, "http://127.0.0.1:%d" % silent.getsockname()[1], key_file,
                          workdir, "hung")
            radii.append(hung)
            answer, taken = hung.ask("alice", next_code, dictionary_dir)
            check(answer == "Access-Reject" and taken < BUDGET_S + 2,
                  "a service that never answers: Access-Reject within the budget",
                  "%s in %.1f s" % (answer, taken))
        finally:
            silent.close()

        logs = b"".join(r.log() for r in radii).decode("utf-8", "replace")
        leaked = [s for s in (VERIFY_KEY, secret, now_code, next_code, "s3cret pass") if s in logs]
        check(not leaked, "FreeRADIUS's log holds no key, code or password", repr(leaked))
        return 0
    finally:
        for radius in radii:
            radius.stop()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--run-sh", required=True)
    args = parser.parse_args()
    missing = missing_parts()
    if missing:
        print("SKIP: not installed: %s (apt-get install freeradius freeradius-rest "
              "freeradius-utils)" % ", ".join(missing))
        return SKIP
    workdir = tempfile.mkdtemp(prefix="zeltoken-radius-e2e-")
    try:
        result = run(args, workdir)
        print("PASS")
        return result
    except CheckFailed as e:
        print("FAIL: %s" % e)
        for name in ("code", "password", "hung"):
            path = os.path.join(workdir, name + ".log")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    print("--- %s ---\n%s" % (name, f.read().decode("utf-8", "replace")[-3000:]))
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
