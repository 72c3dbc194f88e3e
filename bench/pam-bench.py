#!/usr/bin/env python3
"""One PAM authentication through pam_zeltoken.so (PamAuthDriver: pam_start_confdir on a private
folder, pam_authenticate, pam_end, a process as a login program is) against one `curl` POST of
the same verification, paired in one run: the two alternate, each run a fresh process, the
clients on CLIENT_CPUS and zelserver (SQLite) on SERVER_CPUS (taskset). The verification is the
same on both sides: a code already used (401, which the service answers from one read and counts
nowhere), so every run costs the service the same. Goal: the module at most 1.2x curl's time.

  bench/pam-bench.py --zelserver build/release/server/zelserver
      --module build/release/lib/security/pam_zeltoken.so
      --driver build/release/bench/PamAuthDriver [--runs 300] [--client-cpus 2]
      [--server-cpus 4,5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from pamharness import Service, write_key  # noqa: E402
from zelclient import VERIFY_KEY  # noqa: E402

PHONE = "13800000099"
USER = "bench"
PAM_AUTH_ERR = 7


def cpus(text):
    out = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        out.update(range(int(low), int(high or low) + 1))
    return out


def timed(argv):
    """Runs argv; gives (wall seconds, CPU seconds, exit status, standard output)."""
    started = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    return wall, usage.ru_utime + usage.ru_stime, proc.returncode, out.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--client-cpus", default="2")
    parser.add_argument("--server-cpus", default="4,5")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="pam-bench-")
    service = Service(os.path.abspath(args.zelserver), workdir)
    try:
        service.start()
        subprocess.run(["taskset", "-a", "-cp", args.server_cpus, str(service.server.proc.pid)],
                       check=True, stdout=subprocess.DEVNULL)
        os.sched_setaffinity(0, cpus(args.client_cpus))
        service.bind(PHONE)
        service.add_account(USER, PHONE)
        key = write_key(os.path.join(workdir, "key"))
        confdir = os.path.join(workdir, "pam.d")
        os.mkdir(confdir)
        with open(os.path.join(confdir, "bench"), "w") as f:
            f.write("auth required %s url=%s key_file=%s\n"
                    % (os.path.abspath(args.module), service.url, key))
        headers = os.path.join(workdir, "headers")
        with open(headers, "w") as f:
            f.write("Content-Type: application/json\nAuthorization: Bearer %s\n" % VERIFY_KEY)
        code = service.code(PHONE)
        pam = [os.path.abspath(args.driver), confdir, "bench", USER, code]
        curl = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                "-H", "@" + headers, "--data-binary",
                '{"user": "%s", "code": "%s"}' % (USER, code), service.url + "/v2/Verify"]
        # The code taken once; from then on both sides send a code already used.
        first = timed(pam)
        if first[2] != 0:
            print("the first authentication was not accepted: %d" % first[2])
            return 1
        for _ in range(20):
            timed(pam)
            timed(curl)
        results = {"pam": [], "curl": []}
        for i in range(args.runs):
            order = (("pam", pam), ("curl", curl)) if i % 2 == 0 else (("curl", curl), ("pam", pam))
            for name, argv in order:
                wall, cpu, status, out = timed(argv)
                expected = status == PAM_AUTH_ERR if name == "pam" else out == "401"
                if not expected:
                    print("%s gave %d %r, not the refusal of a used code" % (name, status, out))
                    return 1
                results[name].append((wall, cpu))
        load = os.getloadavg()[0]
        print("pam_zeltoken bench: %d runs each, alternating; clients on CPU %s, zelserver on "
              "CPUs %s; load %.1f" % (args.runs, args.client_cpus, args.server_cpus, load))
        summary = {}
        for name in ("pam", "curl"):
            walls = [w for w, _ in results[name]]
            cpu = [c for _, c in results[name]]
            summary[name] = (statistics.median(walls), statistics.mean(walls),
                             statistics.median(cpu))
            print("  %-4s wall median %.2f ms, mean %.2f ms; CPU median %.2f ms"
                  % (name, summary[name][0] * 1e3, summary[name][1] * 1e3,
                     summary[name][2] * 1e3))
        ratio = summary["pam"][0] / summary["curl"][0]
        print("  ratio (median wall): %.2fx (goal <= 1.2x: %s); mean %.2fx; CPU %.2fx"
              % (ratio, "PASS" if ratio <= 1.2 else "FAIL",
                 summary["pam"][1] / summary["curl"][1],
                 summary["pam"][2] / summary["curl"][2]))
        return 0
    finally:
        service.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
