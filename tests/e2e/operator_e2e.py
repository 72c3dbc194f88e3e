#!/usr/bin/env python3
"""The operator's steps of docs/zelserver.md ("Running it as a system service"), run as root as
they are written: the zelserver .deb made by cpack and installed with dpkg (its user, data
folder, manual page, docs and summary), the PostgreSQL role and database, the settings, the
login servers' key and the LoadCredential drop-in, the start (under systemd where it runs, else
as the service's user), the check, a token bound with the built zeltoken and its code verified
with curl, the audit trail. Also the docs' client test, the operator's commands without --settings, --help and
--version. The PostgreSQL cluster is the test's own (PGHOST, PGPORT) and the port a free one
instead of 8080; everything the run made on the machine is removed at the end.

Skipped (77) unless run as root with dpkg, cpack and PostgreSQL's binaries, or when a zelserver
is already installed or set up on this machine (the test would take it over).

  operator_e2e.py --build DIR --zeltoken PATH --docs docs/zelserver.md
"""
import argparse
import fcntl
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SKIP, CheckFailed, PostgresCluster, check, free_port, outbox_codes  # noqa: E402

PHONE = "13812345678"
SETTINGS = "/etc/zelserver/settings.ini"
# What the run makes on the machine, removed at the end (and the reason to skip when present).
MADE = ["/etc/zelserver", "/var/lib/zelserver", "/etc/systemd/system/zelserver.service.d",
        "/var/log/zelserver.log"]
# Written before the run installs anything and removed after its clean-up: a run that was killed
# before it cleaned up left it, and the next run cleans up first instead of skipping.
MARKER = "/var/lib/zelserver-operator-e2e.run"
STEP = re.compile(r"<!-- operator-step: ([\w-]+) -->\n\s*```sh\n(.*?)\n\s*```", re.S)


def doc_steps(path):
    """The operator's blocks of the docs by name, unindented as a shell reads them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    steps = {}
    for name, block in STEP.findall(text):
        lines = block.split("\n")
        indent = min(len(l) - len(l.lstrip(" ")) for l in lines if l.strip())
        steps[name] = "\n".join(l[indent:] for l in lines) + "\n"
    client = re.search(r"A client test, on one machine:\n\n```sh\n(.*?)```", text, re.S)
    return steps, client.group(1) if client else None, text


def sh(script, env, what, timeout=30, **kw):
    try:
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], env=env,
                              capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as late:
        raise CheckFailed("%s: no end after %d s %s" % (what, timeout, late.stdout))
    check(done.returncode == 0, what, "exit %d\n%s%s" % (done.returncode, done.stdout,
                                                         done.stderr))
    return done.stdout


def systemd_runs():
    return os.path.isdir("/run/systemd/system") and shutil.which("systemctl") is not None


def make_deb(build, workdir):
    done = subprocess.run(["cpack", "-G", "DEB", "--config",
                           os.path.join(build, "CPackConfig.cmake"),
                           "-D", "CPACK_COMPONENTS_ALL=zelserver"],
                          capture_output=True, text=True, cwd=workdir, timeout=120)
    debs = glob.glob(os.path.join(workdir, "zelserver_*.deb"))
    check(done.returncode == 0 and len(debs) == 1, "cpack makes zelserver's .deb",
          done.stdout + done.stderr)
    control = subprocess.run(["dpkg-deb", "-f", debs[0], "Description"], capture_output=True,
                             text=True, check=True).stdout
    check(control.splitlines()[0].startswith("Reference service"),
          "the package has its own summary line", control)
    return debs[0]


def check_package(steps_text):
    listing = subprocess.run(["dpkg", "-L", "zelserver"], capture_output=True, text=True,
                             check=True).stdout.split()
    wanted = ["/usr/bin/zelserver", "/usr/share/man/man8/zelserver.8",
              "/usr/share/doc/zelserver/zelserver.md",
              "/usr/share/doc/zelserver/examples/zelserver-settings.ini",
              "/usr/lib/systemd/system/zelserver.service", "/usr/lib/sysusers.d/zelserver.conf"]
    check(all(path in listing for path in wanted) and
          not any(p.startswith("/usr/share/doc/zeltoken") for p in listing),
          "the package holds its manual page and its docs in /usr/share/doc/zelserver",
          [p for p in wanted if p not in listing])
    user = pwd.getpwnam("zelserver")
    data = os.stat("/var/lib/zelserver")
    check(user.pw_dir == "/var/lib/zelserver" and data.st_uid == user.pw_uid and
          data.st_mode & 0o777 == 0o700, "installing it made the user zelserver and its folder")
    if shutil.which("man"):
        found = subprocess.run(["man", "-w", "zelserver"], capture_output=True, text=True)
        check(found.returncode == 0 and "zelserver.8" in found.stdout,
              "`man zelserver` finds the page", found.stdout + found.stderr)
    helped = subprocess.run(["zelserver", "--help"], capture_output=True, text=True)
    # Every command the docs list is on a line of --help.
    verbs = re.findall(r"^zelserver \[--settings FILE\] \[?(\w[\w-]*(?: [a-z][\w-]*)?)",
                       steps_text, re.M)
    missing = [v for v in verbs if not re.search(r"^  %s\b" % re.escape(v), helped.stdout, re.M)]
    check(helped.returncode == 0 and len(verbs) >= 7 and not missing,
          "zelserver --help exits 0 with a line for every command of the docs", missing)
    version = subprocess.run(["zelserver", "--version"], capture_output=True, text=True)
    check(version.returncode == 0 and re.fullmatch(r"zelserver \d+\.\d+\.\d+\n", version.stdout),
          "zelserver --version", version.stdout)


def check_no_settings(env, workdir):
    """Before the settings exist, an operator's command stops and makes nothing."""
    empty = os.path.join(workdir, "empty")
    os.mkdir(empty)
    os.chmod(empty, 0o777)
    done = subprocess.run(["runuser", "-u", "zelserver", "--", "zelserver", "bindings"],
                          capture_output=True, text=True, cwd=empty, env=env)
    check(done.returncode == 1 and SETTINGS in done.stderr and not os.listdir(empty)
          and not os.listdir("/var/lib/zelserver"),
          "without settings `zelserver bindings` stops with an error and makes no database",
          (done.returncode, done.stderr, os.listdir(empty)))


def bind_with_token(zeltoken, workdir, port):
    home = os.path.join(workdir, "token")
    os.mkdir(home, 0o700)
    with open(os.path.join(home, "settings.ini"), "w") as f:
        f.write("service_host = 127.0.0.1:%d\ncredential_store = file\n" % port)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTOKEN_")}
    env["ZELTOKEN_HOME"] = home

    def token(*args):
        return subprocess.run([zeltoken] + list(args), env=env, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)

    sent = token("send-code", PHONE)
    check(sent.returncode == 0, "zeltoken send-code", sent.stdout + sent.stderr)
    codes = outbox_codes("/var/lib/zelserver/outbox.jsonl", PHONE)
    check(len(codes) == 1, "the service's outbox holds the SMS", codes)
    bound = token("bind", PHONE, codes[0])
    check(bound.returncode == 0, "zeltoken bind", bound.stdout + bound.stderr)
    shown = token("code")
    check(shown.returncode == 0 and re.fullmatch(r"\d{6}\n", shown.stdout), "zeltoken code",
          shown.stdout + shown.stderr)
    return shown.stdout.strip()


def run_client_test(block, build, zeltoken, workdir):
    """The docs' client test, pasted into a shell with the built binaries on PATH."""
    bins = os.path.join(workdir, "bin")
    os.mkdir(bins)
    os.symlink(os.path.join(build, "server", "zelserver"), os.path.join(bins, "zelserver"))
    os.symlink(zeltoken, os.path.join(bins, "zeltoken"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTOKEN_")}
    env["PATH"] = bins + ":" + env["PATH"]
    out = sh(block, env, "the docs' client test runs as pasted", start_new_session=True)
    check('"phone":"%s"' % PHONE in out.replace(" ", ""),
          "the client test's SMS reaches the outbox", out)


def dpkg(*args):
    """dpkg, waiting up to a minute for the lock that another apt or dpkg run holds."""
    deadline = time.monotonic() + 60
    while True:
        done = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True, timeout=120)
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(0.5)


def clean(session):
    if session is not None and session.poll() is None:
        os.killpg(session.pid, signal.SIGTERM)
        try:
            session.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(session.pid, signal.SIGKILL)
            session.wait()
    if systemd_runs():
        subprocess.run(["systemctl", "disable", "--now", "zelserver"], capture_output=True)
    purged = dpkg("--purge", "zelserver")
    if purged.returncode != 0:
        print("the package was not purged: %s" % purged.stderr)
        return
    for path in MADE:
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.exists(path):
            os.unlink(path)
    subprocess.run(["userdel", "zelserver"], capture_output=True)
    subprocess.run(["groupdel", "zelserver"], capture_output=True)
    if systemd_runs():
        subprocess.run(["systemctl", "daemon-reload"], capture_output=True)
    if os.path.exists(MARKER):
        os.unlink(MARKER)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--zeltoken", required=True)
    parser.add_argument("--docs", required=True)
    args = parser.parse_args()
    steps, client_block, text = doc_steps(args.docs)
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("dpkg", "cpack", "runuser")):
        print("skip: needs root, dpkg, cpack and runuser")
        return SKIP
    # Two runs of the suite at once take turns: both would install the one package.
    lock = open("/run/lock/zelserver-operator-e2e.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if os.path.exists(MARKER):
        print("a run before this one was stopped before its clean-up: cleaning up")
        clean(None)
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "zelserver"],
                               capture_output=True, text=True).stdout
    taken = [p for p in MADE if os.path.exists(p)]
    try:
        pwd.getpwnam("zelserver")
        taken.append("the user zelserver")
    except KeyError:
        pass
    if "installed" in installed or taken:
        print("skip: a zelserver is set up on this machine: %s %s" % (installed, taken))
        return SKIP
    if not PostgresCluster("/nonexistent").available():
        print("skip: PostgreSQL's binaries are not installed")
        return SKIP
    workdir = tempfile.mkdtemp(prefix="zelserver-operator-")
    os.chmod(workdir, 0o755)
    cluster = PostgresCluster(workdir)
    session = None
    started = time.monotonic()
    try:
        wanted = {"postgresql", "settings", "keys", "start-systemd", "start-direct", "check",
                  "verify", "audit"}
        check(wanted <= set(steps) and client_block, "the docs hold every operator step",
              sorted(wanted - set(steps)))
        run_client_test(client_block, args.build, args.zeltoken, workdir)

        deb = make_deb(args.build, workdir)
        with open(MARKER, "w") as f:
            f.write("tests/e2e/operator_e2e.py installed zelserver and its files\n")
        done = dpkg("-i", deb)
        check(done.returncode == 0, "dpkg -i installs the package", done.stdout + done.stderr)
        check_package(text)
        env = dict(os.environ)
        check_no_settings(env, workdir)

        # Debian's cluster authenticates local users by peer; the test's cluster does the same.
        cluster.start()
        os.chmod(cluster.dir, 0o755)  # the socket's folder, as /var/run/postgresql is
        cluster.run("psql", "-h", cluster.dir, "-p", str(cluster.port), "-U", "postgres",
                    "-d", "postgres", "-c", "select 1")
        hba = os.path.join(cluster.data, "pg_hba.conf")
        with open(hba, "w") as f:
            f.write("local all all peer\n")
        cluster.run("pg_ctl", "-D", cluster.data, "reload")
        env.update({"PGHOST": cluster.dir, "PGPORT": str(cluster.port)})
        port, admin = free_port(), free_port()

        def step(name):
            return (steps[name].replace("127.0.0.1:8080", "127.0.0.1:%d" % port)
                    .replace("127.0.0.1:9080", "127.0.0.1:%d" % admin))

        sh(step("postgresql"), env, "the docs' PostgreSQL step")
        sh(step("settings"), env, "the docs' settings step")
        # The operator's edit of the settings: this run's ports.
        with open(SETTINGS) as f:
            settings = f.read()
        settings = re.sub(r"(?m)^listen = .*$", "listen = 127.0.0.1:%d" % port, settings)
        settings = re.sub(r"(?m)^# admin_listen = .*$", "admin_listen = 127.0.0.1:%d" % admin,
                          settings)
        check("admin_listen = 127.0.0.1:%d" % admin in settings,
              "the example settings name the admin listener")
        with open(SETTINGS, "w") as f:
            f.write(settings)
        sh(step("keys"), env, "the docs' keys step")
        check(os.stat("/etc/zelserver/verify_keys").st_mode & 0o777 == 0o600,
              "the key file is 0600")
        if shutil.which("systemd-analyze"):
            analyzed = subprocess.run(["systemd-analyze", "cat-config",
                                       "systemd/system/zelserver.service"],
                                      capture_output=True, text=True)
            check("LoadCredential=verify_keys:/etc/zelserver/verify_keys" in analyzed.stdout,
                  "systemd reads the drop-in with the unit", analyzed.stdout + analyzed.stderr)
        if systemd_runs():
            sh(step("start-systemd"), env, "the docs' start under systemd", timeout=60)
        else:
            session = subprocess.Popen(["bash", "-euo", "pipefail", "-c",
                                        step("start-direct") + "wait\n"], env=env,
                                       start_new_session=True)
        out = sh(step("check"), env, "the docs' check step", timeout=20)
        check(out.startswith('{"ok":true}') and "phone\tdevice" in out,
              "the service answers and `zelserver bindings` reads /etc/zelserver", out)

        code = bind_with_token(args.zeltoken, workdir, port)
        verify = step("verify").replace("phone=13812345678 code=123456",
                                        "phone=%s code=%s" % (PHONE, code))
        out = sh(verify, env, "the docs' curl to /v2/Verify")
        check(out.strip() == '{"ok":true}', "the login server's question is answered yes", out)
        out = sh(verify, env, "the same code again")
        check("code already used" in out, "and a second use of the code is refused", out)
        listed = subprocess.run(["runuser", "-u", "zelserver", "--", "zelserver", "bindings"],
                                capture_output=True, text=True, env=env)
        check(listed.returncode == 0 and "138****5678" in listed.stdout,
              "`zelserver bindings` as the service's user lists the binding", listed.stdout)
        owners = {os.stat(os.path.join(d, f)).st_uid
                  for d, _, names in os.walk("/var/lib/zelserver") for f in names}
        check(owners == {pwd.getpwnam("zelserver").pw_uid},
              "every file of the data folder is the service's user's", owners)
        out = sh(step("audit").replace("13812345678", PHONE), env, "the docs' audit step")
        check(all(event in out for event in ("code-sent", "bound", "verify-ok")) and
              PHONE not in out.replace("audit --phone " + PHONE, ""),
              "the audit trail holds the binding and the verification, the phone masked", out)
        check(not os.path.exists("/var/lib/zelserver/zelserver.db"),
              "the bindings are in PostgreSQL, not in a SQLite file")
        print("PASS (%.1f s)" % (time.monotonic() - started))
        return 0
    except (CheckFailed, subprocess.TimeoutExpired, OSError, KeyError) as failure:
        print("FAIL: %s" % failure)
        if os.path.exists("/var/log/zelserver.log"):
            with open("/var/log/zelserver.log") as f:
                print("zelserver's log:\n" + f.read()[-3000:])
        return 1
    finally:
        clean(session)
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
