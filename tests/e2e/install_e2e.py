#!/usr/bin/env python3
"""`cmake --install` of the zelserver component: the binary, the help page, the hardened systemd
unit naming the installed binary, and the examples; `systemd-analyze verify` finds nothing to
say about the unit. Exit 0 on success, 1 on a failed check.

  install_e2e.py --build DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CheckFailed, check  # noqa: E402

HARDENING = ["DynamicUser=yes", "StateDirectory=zelserver", "StateDirectoryMode=0700",
             "ProtectSystem=strict", "NoNewPrivileges=yes", "ProtectHome=yes", "UMask=0077",
             "CapabilityBoundingSet="]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    prefix = tempfile.mkdtemp(prefix="zelserver-install-")
    try:
        done = subprocess.run(["cmake", "--install", args.build, "--component", "zelserver",
                               "--prefix", prefix], capture_output=True, text=True)
        check(done.returncode == 0, "cmake --install of the zelserver component",
              done.stdout + done.stderr)
        files = ["bin/zelserver", "lib/systemd/system/zelserver.service",
                 "share/zeltoken/help/default.html",
                 "share/doc/zeltoken/examples/haproxy.cfg",
                 "share/doc/zeltoken/examples/zelserver-settings.ini"]
        missing = [f for f in files if not os.path.exists(os.path.join(prefix, f))]
        check(not missing, "the component installs the service and its files", missing)
        with open(os.path.join(prefix, "lib/systemd/system/zelserver.service")) as f:
            unit = f.read().splitlines()
        absent = [line for line in HARDENING if line not in unit]
        check(not absent, "the unit is hardened", absent)
        exec_start = [line for line in unit if line.startswith("ExecStart=")]
        check(len(exec_start) == 1 and exec_start[0].startswith(
            "ExecStart=%s/bin/zelserver " % prefix), "the unit starts the installed binary",
            exec_start)
        analyze = shutil.which("systemd-analyze")
        if analyze:
            verify = subprocess.run([analyze, "verify",
                                     os.path.join(prefix, "lib/systemd/system/zelserver.service")],
                                    capture_output=True, text=True, timeout=60)
            check(verify.returncode == 0 and not verify.stderr.strip(),
                  "systemd-analyze verify accepts the unit without a word",
                  verify.stdout + verify.stderr)
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
