#!/usr/bin/env python3
"""pam_zeltoken.so through libpam-wrapper and pamtester against the real zelserver on loopback
(SQLite), with tokens bound and accounts named as an operator would:
  - an accepted code, a wrong one, the same code again, a user locked by wrong codes typed
    through PAM, a user with no account; each outcome logged with the user, never the code;
  - mode=password+code hands the password on to the next module (pam_exec expose_authtok sees
    it); mode=code leaves an earlier module's password as it was;
  - skip_group: members (by the group's list or their own group) are ignored, others asked;
  - the service stopped, a listener that never answers (refused within the budget + 1 s), a
    key the service does not know;
  - refused without a request: a key file others may read (0644), one owned by another user
    (as root), bad arguments, codes that are not six digits, SSLKEYLOGFILE in the environment;
  - the prompt: Chinese by default, English under an English locale, prompt= as given.
Exit 0 on success, 1 on a failed check, 77 when a tool is missing or the service has no accounts.

  pam_e2e.py --zelserver PATH --module PATH [--preload-first PATH]
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SKIP, CheckFailed, check  # noqa: E402
from pamharness import Listener, Pam, Service, find_library, write_key  # noqa: E402
from zelclient import VERIFY_KEY  # noqa: E402

BUDGET_MS = 1000


def module_line(url, key, *extra):
    return " ".join(["auth required ZELTOKEN", "url=" + url, "key_file=" + key,
                     "timeout_ms=3000"] + list(extra))


def write_recorder(workdir):
    """A script for pam_exec expose_authtok: keeps what it reads in the file it is given."""
    path = os.path.join(workdir, "record.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat > \"$1\"\n")
    os.chmod(path, 0o755)
    return path


def recorded(path):
    """What the recorder kept; None when it did not run."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read().rstrip(b"\0").decode()


def check_wrapper_runs_apart(module, workdir):
    """Two folders hold a stack of one name (one permits, one denies) and eight threads run
    them at once: each run reads its own folder's stack. libpam-wrapper alone lets two programs
    that start together share its copy of the stacks, and then one reads the other's."""
    pams = []
    for what, line in (("PAM_SUCCESS", "auth required pam_permit.so"),
                       ("PAM_AUTH_ERR", "auth required pam_deny.so")):
        pam = Pam(os.path.join(workdir, "apart-" + what), module)
        pam.stack("zel-apart", [line])
        pams.append((pam, what))
    wrong = []

    def run(pam, expected):
        for _ in range(25):
            result = pam.authenticate("zel-apart", "root", [])[0]
            if result != expected:
                wrong.append((expected, result))

    threads = [threading.Thread(target=run, args=pams[i % 2]) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(not wrong, "200 runs at once of two stacks of one name each read their own", wrong)


def run_checks(service, pam, workdir, outputs):
    check_wrapper_runs_apart(pam.module, workdir)
    key = write_key(os.path.join(workdir, "key"))
    url = service.url
    recorder = write_recorder(workdir)
    phones = {"alice": "13800000001", "bob": "13800000002", "carol": "13800000003",
              "dave": "13800000004"}
    for user, phone in phones.items():
        service.bind(phone)
        service.add_account(user, phone)

    def auth(stack, user, answers, env=None):
        result, output, took = pam.authenticate(stack, user, answers, env)
        outputs.append(output)
        return result, output, took

    code_stack = pam.stack("zel-code", [module_line(url, key)])

    # Accepted, the same code again, a wrong code, no account.
    alice = service.code(phones["alice"])
    result, output, _ = auth(code_stack, "alice", [alice])
    check(result == "PAM_SUCCESS" and "动态密码: " in output and "user alice: accepted" in output,
          "the right code is accepted (Chinese prompt, logged)", output)
    result, output, _ = auth(code_stack, "alice", [alice])
    check(result == "PAM_AUTH_ERR" and "user alice: code already used" in output,
          "the same code again is refused (PAM_AUTH_ERR)", output)
    result, output, _ = auth(code_stack, "bob", [service.wrong_code(phones["bob"])])
    check(result == "PAM_AUTH_ERR" and "user bob: wrong code" in output,
          "a wrong code is refused (PAM_AUTH_ERR)", output)
    result, output, _ = auth(code_stack, "nobody-here", ["123456"])
    check(result == "PAM_USER_UNKNOWN" and "user nobody-here: no account" in output,
          "a user with no account is PAM_USER_UNKNOWN", output)

    # Locked by wrong codes typed through PAM: then even the right code is refused.
    wrong = service.wrong_code(phones["dave"])
    results = [auth(code_stack, "dave", [wrong])[0] for _ in range(10)]
    check(results == ["PAM_AUTH_ERR"] * 10, "ten wrong codes are refused", results)
    result, output, _ = auth(code_stack, "dave", [service.code(phones["dave"])])
    check(result == "PAM_MAXTRIES" and "user dave: locked" in output,
          "then the right code gets PAM_MAXTRIES", output)

    # mode=password+code: one prompt, the password goes on to the next module.
    handed = os.path.join(workdir, "handed")
    pw_stack = pam.stack("zel-pwcode", [
        module_line(url, key, "mode=password+code"),
        "auth required pam_exec.so expose_authtok quiet %s %s" % (recorder, handed)])
    bob = service.code(phones["bob"])
    result, output, _ = auth(pw_stack, "bob", ["s3cret pass" + bob])
    check(result == "PAM_SUCCESS" and recorded(handed) == "s3cret pass"
          and "密码后接动态密码: " in output,
          "mode=password+code: accepted, the password handed on without the code",
          (output, recorded(handed)))
    os.unlink(handed)
    result, output, _ = auth(pw_stack, "bob", ["other" + service.wrong_code(phones["bob"])])
    check(result == "PAM_AUTH_ERR" and recorded(handed) == "other",
          "mode=password+code: a wrong code is refused, the password still handed on", output)

    # mode=code never touches an earlier module's password.
    before, after = os.path.join(workdir, "before"), os.path.join(workdir, "after")
    keep_stack = pam.stack("zel-keep", [
        "auth required pam_exec.so expose_authtok quiet %s %s" % (recorder, before),
        module_line(url, key),
        "auth required pam_exec.so expose_authtok quiet %s %s" % (recorder, after)])
    carol = service.code(phones["carol"])
    result, output, _ = auth(keep_stack, "carol", ["the password", carol])
    check(result == "PAM_SUCCESS" and recorded(before) == "the password"
          and recorded(after) == "the password",
          "mode=code leaves PAM_AUTHTOK as the earlier module set it",
          (output, recorded(before), recorded(after)))

    # skip_group, the group known through nss_wrapper's files.
    nss = find_library(["libnss_wrapper.so"])
    if nss is None:
        print("skip skip_group: libnss-wrapper is not installed")
    else:
        passwd, group = os.path.join(workdir, "passwd"), os.path.join(workdir, "group")
        with open(passwd, "w") as f:
            f.write("robot:x:5001:100::/nonexistent:/bin/false\n"
                    "robot2:x:5002:5100::/nonexistent:/bin/false\n"
                    "erin:x:5003:100::/nonexistent:/bin/false\n")
        with open(group, "w") as f:
            f.write("users:x:100:\nrobots:x:5100:robot\n")
        nss_env = {"LD_PRELOAD": ":".join(p for p in (pam.preload_first, nss, pam.wrapper) if p),
                   "NSS_WRAPPER_PASSWD": passwd, "NSS_WRAPPER_GROUP": group}
        skip_stack = pam.stack("zel-skip", [module_line(url, key, "skip_group=robots"),
                                            "auth required pam_permit.so"])
        for user, why in (("robot", "listed in the group"), ("robot2", "its own group")):
            result, output, _ = auth(skip_stack, user, [], nss_env)
            check(result == "PAM_SUCCESS" and "动态密码" not in output
                  and "user %s: member of robots, skipped" % user in output,
                  "skip_group: a member (%s) is ignored without a prompt" % why, output)
        result, output, _ = auth(skip_stack, "erin", ["123456"], nss_env)
        check(result == "PAM_USER_UNKNOWN" and "动态密码" in output,
              "skip_group: a user outside the group is asked", output)

    # A key the service does not know.
    other_key = write_key(os.path.join(workdir, "other-key"), "a-key-the-service-never-saw")
    stack = pam.stack("zel-badkey", [module_line(url, other_key)])
    result, output, _ = auth(stack, "bob", [service.code(phones["bob"], 1)])
    check(result == "PAM_SERVICE_ERR" and "key refused by the service" in output,
          "a key the service does not know is PAM_SERVICE_ERR", output)

    # Refused before any request: each row points at a listener that counts connections.
    counter = Listener()
    loose = write_key(os.path.join(workdir, "loose-key"), mode=0o644)
    group_readable = write_key(os.path.join(workdir, "group-key"), mode=0o640)
    rows = [
        ("a key file others may read (0644)", [module_line(counter.url, loose)], ["123456"],
         None, "PAM_SERVICE_ERR", "its group or others may use it"),
        ("a key file its group may read (0640)", [module_line(counter.url, group_readable)],
         ["123456"], None, "PAM_SERVICE_ERR", "its group or others may use it"),
        ("a key file that is not there", [module_line(counter.url, key + ".missing")],
         ["123456"], None, "PAM_SERVICE_ERR", "No such file"),
        ("an unknown argument", [module_line(counter.url, key, "debugx=1")], ["123456"], None,
         "PAM_SERVICE_ERR", "bad arguments: unknown argument debugx="),
        ("mode=sms", [module_line(counter.url, key, "mode=sms")], ["123456"], None,
         "PAM_SERVICE_ERR", "bad arguments: mode="),
        ("no url=", ["auth required ZELTOKEN key_file=" + key], ["123456"], None,
         "PAM_SERVICE_ERR", "bad arguments: url= is missing"),
        ("an ftp url=", ["auth required ZELTOKEN url=ftp://127.0.0.1 key_file=" + key],
         ["123456"], None, "PAM_SERVICE_ERR", "bad arguments: url="),
        ("SSLKEYLOGFILE set", [module_line(counter.url, key)], ["123456"],
         {"SSLKEYLOGFILE": os.path.join(workdir, "tls-keys")}, "PAM_SERVICE_ERR",
         "SSLKEYLOGFILE is set"),
    ]
    for code in ("12345", "1234567", "12345a", " 123456", "１２３４５６", ""):
        rows.append(("the code %r" % code, [module_line(counter.url, key)], [code], None,
                     "PAM_AUTH_ERR", "wrong code (not six digits, not sent)"))
    if os.geteuid() == 0:
        foreign = write_key(os.path.join(workdir, "foreign-key"))
        os.chown(foreign, 12345, 12345)
        rows.append(("a key file owned by another user", [module_line(counter.url, foreign)],
                     ["123456"], None, "PAM_SERVICE_ERR", "owned by neither root nor"))
    else:
        print("skip the key file of another owner: needs root to chown")
    for number, (what, lines, answers, env, expected, logged) in enumerate(rows):
        stack = pam.stack("zel-refused-%d" % number, lines)
        result, output, _ = auth(stack, "alice", answers, env)
        check(result == expected and logged in output, "%s: %s" % (what, expected), output)
    check(counter.connections == 0, "none of them sent a request", counter.connections)
    check(not os.path.exists(os.path.join(workdir, "tls-keys")),
          "no TLS key log was written")
    counter.close()

    # The prompt's language and prompt=.
    result, output, _ = auth(code_stack, "alice", ["1"], {"LANG": "en_US.UTF-8"})
    check("One-time password: " in output and "动态密码" not in output,
          "under an English locale the prompt is English", output)
    stack = pam.stack("zel-prompt", [module_line(url, key, "[prompt=Code from the app: ]")])
    result, output, _ = auth(stack, "alice", ["1"])
    check("Code from the app: " in output, "prompt= replaces the prompt", output)

    # A listener that never answers: refused within the budget and a second.
    for accept in (True, False):
        silent = Listener(accept=accept)
        stack = pam.stack("zel-silent-%d" % accept, [
            "auth required ZELTOKEN url=%s key_file=%s timeout_ms=%d"
            % (silent.url, key, BUDGET_MS)])
        result, output, took = auth(stack, "alice", ["123456"])
        check(result == "PAM_AUTHINFO_UNAVAIL" and "timed out" in output
              and took < BUDGET_MS / 1000 + 1,
              "a listener that %s never answers: PAM_AUTHINFO_UNAVAIL in %.2f s (budget %d ms)"
              % ("accepts and" if accept else "does not accept and", took, BUDGET_MS), output)
        silent.close()

    # The service stopped.
    service.stop()
    result, output, took = auth(code_stack, "bob", [service.code(phones["bob"], 1)])
    check(result == "PAM_AUTHINFO_UNAVAIL" and "could not connect" in output and took < 2,
          "the service stopped: PAM_AUTHINFO_UNAVAIL at once (%.2f s)" % took, output)
    return [alice, bob, carol]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--preload-first", default="")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="pam-e2e-")
    os.chmod(workdir, 0o755)  # pam_exec's script runs as the caller, who owns it anyway
    pam = Pam(workdir, args.module, args.preload_first)
    missing = pam.missing()
    if missing:
        print("SKIP: %s" % missing)
        return SKIP
    service = Service(args.zelserver, workdir)
    outputs = []
    try:
        service.start()
        if not service.has_accounts():
            print("SKIP: this zelserver has no accounts (`zelserver account`)")
            return SKIP
        codes = run_checks(service, pam, workdir, outputs)
        everything = "".join(outputs) + service.server.log()
        leaked = [c for c in codes if re.search(r"(?<!\d)%s(?!\d)" % c, everything)] + (
            ["the key"] if VERIFY_KEY in everything else [])
        check(not leaked, "no code and no key in any output or log", leaked)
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
