#!/usr/bin/env python3
"""`cmake --install` of the zelserver component: the binary, the help page, its manual page and
docs, its system user (sysusers.d), the hardened systemd
unit naming the installed binary, and the examples (the FreeRADIUS site among them);
`systemd-analyze verify` finds nothing to say about the unit. Its lines about other units (e.g.
Debian's freeradius.service, which it warns about) are not the unit's. Exit 0 on success, 1 on a
failed check.

  install_e2e.py --build DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CheckFailed, check  # noqa: E402

HARDENING = ["User=zelserver", "Group=zelserver", "StateDirectory=zelserver", "StateDirectoryMode=0700",
             "ProtectSystem=strict", "NoNewPrivileges=yes", "ProtectHome=yes", "UMask=0077",
             "CapabilityBoundingSet="]


# A line of systemd-analyze that names a unit: "/path/NAME.service:12: ..." or "NAME.service: ...".
UNIT_LINE = re.compile(r"^(?:\S*/)?([\w@.\\:-]+?\.(?:service|socket|target|mount|automount|swap|"
                       r"timer|path|slice|scope|device))(?::\d+)?: ")


def own_lines(output, unit="zelserver.service"):
    """The lines of systemd-analyze's output that are about `unit`, or about no unit at all."""
    lines = [line for line in output.splitlines() if line.strip()]
    return [line for line in lines
            if not (UNIT_LINE.match(line) and UNIT_LINE.match(line).group(1) != unit)]


def verify_unit(analyze, path):
    done = subprocess.run([analyze, "verify", path], capture_output=True, text=True, timeout=60)
    return done.returncode, own_lines(done.stdout + done.stderr)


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
                 "share/zeltoken/help/default.html", "share/man/man8/zelserver.8",
                 "share/doc/zelserver/zelserver.md", "lib/sysusers.d/zelserver.conf",
                 "share/doc/zelserver/examples/haproxy.cfg",
                 "share/doc/zelserver/examples/zelserver-settings.ini",
                 "share/doc/zelserver/examples/freeradius/run.sh",
                 "share/doc/zelserver/examples/freeradius/sites-available/zeltoken",
                 "share/doc/zelserver/examples/freeradius/sites-available/zeltoken-password",
                 "share/doc/zelserver/examples/freeradius/mods-available/zeltoken",
                 "share/doc/zelserver/examples/freeradius/mods-available/zeltoken_files",
                 "share/doc/zelserver/examples/freeradius/policy.d/zeltoken",
                 "share/doc/zelserver/examples/freeradius/mods-config/files/zeltoken_users"]
        missing = [f for f in files if not os.path.exists(os.path.join(prefix, f))]
        check(not missing, "the component installs the service and its files", missing)
        run_sh = os.stat(os.path.join(prefix, "share/doc/zelserver/examples/freeradius/run.sh"))
        check(run_sh.st_mode & 0o111, "the FreeRADIUS example's run.sh is executable")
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
            check(own_lines("/lib/systemd/system/freeradius.service:23: Unit uses MemoryLimit=\n"
                            "freeradius.service: Command /x is not executable\n") == [] and
                  own_lines("%s/zelserver.service:9: Unknown key\nzelserver.service: bad\n"
                            "Failed to load\n" % prefix) != [] and
                  len(own_lines("zelserver.service: bad\nFailed to load\n")) == 2,
                  "the lines of other units are told from the unit's own")
            path = os.path.join(prefix, "lib/systemd/system/zelserver.service")
            # Its exit code is not the unit's either: another unit's error sets it.
            _, lines = verify_unit(analyze, path)
            check(not lines, "systemd-analyze verify says nothing about the unit", lines)
            # The same judge still sees a fault of the unit itself.
            broken = os.path.join(prefix, "broken", "zelserver.service")
            os.makedirs(os.path.dirname(broken))
            with open(broken, "w") as f:
                f.write("\n".join(unit).replace("[Service]", "[Service]\nMemoryLimit=1G", 1))
            _, lines = verify_unit(analyze, broken)
            check(any("MemoryLimit" in line for line in lines),
                  "and it would see the unit's own warning", lines)
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
