#!/usr/bin/env python3
"""A real sshd (openssh-server) on a loopback port with UsePAM yes, its PAM stack pam_zeltoken.so
in a private folder (libpam-wrapper: the machine's /etc/pam.d is untouched), against the real
zelserver. `AuthenticationMethods publickey,keyboard-interactive`, as docs/logins.md shows it.
python3-pexpect types into ssh as a person would: the right code gives a shell that runs `id`;
a wrong code and the same code again do not. sshd needs root to log a user in; as another user
the test skips. Exit 0 on success, 1 on a failed check, 77 when skipped.

  sshd_e2e.py --zelserver PATH --module PATH [--preload-first PATH]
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
from harness import SKIP, CheckFailed, check, free_port  # noqa: E402
from pamharness import Pam, Service, wrapper_exclusive, write_key  # noqa: E402

PHONE = "13800000011"
SSHD = "/usr/sbin/sshd"


def start_sshd(workdir, pam, port):
    host_key = os.path.join(workdir, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
    config = os.path.join(workdir, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey " + host_key,
            "PidFile " + os.path.join(workdir, "sshd.pid"),
            "AuthorizedKeysFile " + os.path.join(workdir, "authorized_keys"),
            "StrictModes no", "UsePAM yes", "KbdInteractiveAuthentication yes",
            "PasswordAuthentication no", "PubkeyAuthentication yes", "PermitRootLogin yes",
            "AuthenticationMethods publickey,keyboard-interactive", "MaxAuthTries 4",
            "LogLevel VERBOSE", "PrintMotd no", "PrintLastLog no", "UseDNS no", ""]))
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
    log = open(os.path.join(workdir, "sshd.log"), "wb")
    env = {"LANG": "C.UTF-8"}
    if pam.preload_first:
        # sshd's pre-authentication child runs under seccomp: the leak check's ptrace and
        # /proc reads at its exit are not among the calls it may make.
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    with wrapper_exclusive():
        proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=log, stderr=log,
                                env=pam.env(env))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise CheckFailed("sshd exited: %s" % read(log.name))
            if "Server listening" in read(log.name):
                return proc, log.name
            time.sleep(0.05)
    raise CheckFailed("sshd did not start: %s" % read(log.name))


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def ssh_session(pexpect, port, identity, code, workdir):
    """Types `code` at the prompt and, if a shell comes, `id`. Gives (shell reached, id's
    output, what the terminal showed). sshd starts a program under libpam-wrapper for each
    connection: the session holds the wrapper's lock."""
    with wrapper_exclusive():
        return typed_session(pexpect, port, identity, code, workdir)


def typed_session(pexpect, port, identity, code, workdir):
    child = pexpect.spawn("ssh", ["-F", "/dev/null", "-p", str(port), "-i", identity,
                                  "-o", "IdentitiesOnly=yes",
                                  "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR",
                                  "-tt", "root@127.0.0.1"],
                          encoding="utf-8", timeout=15,
                          env=dict(os.environ, HOME=workdir, LANG="C.UTF-8"))
    shown = ""
    try:
        child.expect("动态密码: ")
        shown += child.before + child.after
        child.sendline(code)
        index = child.expect([r"[#$] ", "Permission denied", pexpect.EOF])
        shown += child.before + (child.after if isinstance(child.after, str) else "")
        if index != 0:
            return False, "", shown
        child.sendline("id; exit")
        child.expect(pexpect.EOF)
        shown += child.before
        return True, child.before, shown
    finally:
        child.close(force=True)


def run_checks(service, pam, workdir, pexpect):
    service.bind(PHONE)
    service.add_account("root", PHONE)
    key = write_key(os.path.join(workdir, "key"))
    pam.stack("sshd", [
        "auth required ZELTOKEN url=%s key_file=%s timeout_ms=3000" % (service.url, key),
        "account required pam_permit.so", "session required pam_permit.so",
        "password required pam_deny.so"])
    identity = os.path.join(workdir, "id_client")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", identity], check=True)
    shutil.copy(identity + ".pub", os.path.join(workdir, "authorized_keys"))
    port = free_port()
    sshd, log = start_sshd(workdir, pam, port)
    try:
        code = service.code(PHONE)
        shell, ids, shown = ssh_session(pexpect, port, identity, code, workdir)
        check(shell and "uid=0(root)" in ids,
              "after the key, the right code typed at 动态密码 gives a shell that runs id",
              shown + read(log))
        shell, ids, shown = ssh_session(pexpect, port, identity, service.wrong_code(PHONE),
                                        workdir)
        check(not shell and "uid=" not in shown, "a wrong code gives no shell", shown)
        shell, ids, shown = ssh_session(pexpect, port, identity, code, workdir)
        check(not shell and "uid=" not in shown, "the same code again gives no shell", shown)
        logged = read(log)
        check(logged.count("Accepted keyboard-interactive/pam for root") == 1
              and logged.count("Failed keyboard-interactive/pam for root") == 2,
              "sshd took one code through PAM and refused two", logged[-3000:])
        check(code not in logged, "the code is not in sshd's log")
    finally:
        sshd.terminate()
        try:
            sshd.wait(10)
        except subprocess.TimeoutExpired:
            sshd.kill()
            sshd.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--preload-first", default="")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: sshd logs a user in through PAM only as root")
        return SKIP
    try:
        import pexpect
    except ImportError:
        print("SKIP: python3-pexpect is not installed")
        return SKIP
    for tool in (SSHD, shutil.which("ssh"), shutil.which("ssh-keygen")):
        if tool is None or not os.path.exists(tool):
            print("SKIP: openssh-server and openssh-client are needed")
            return SKIP
    workdir = tempfile.mkdtemp(prefix="sshd-e2e-")
    pam = Pam(workdir, args.module, args.preload_first)
    missing = pam.missing()
    if missing:
        print("SKIP: %s" % missing)
        return SKIP
    service = Service(args.zelserver, workdir)
    try:
        service.start()
        if not service.has_accounts():
            print("SKIP: this zelserver has no accounts (`zelserver account`)")
            return SKIP
        run_checks(service, pam, workdir, pexpect)
        print("PASS")
        return 0
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        service.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
