#!/usr/bin/env python3
"""The PAM module's component: `cmake --install --component pam` puts the module into the
multiarch security folder with only PAM's entry points exported, a pam-auth-update profile that
is off by default, the manual page and docs/logins.md; `cpack` makes the libpam-zeltoken .deb
of the same files. Exit 0 on success, 1 on a failed check.

  pam_install_e2e.py --build DIR --multiarch x86_64-linux-gnu
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CheckFailed, check  # noqa: E402


def profile_fields(path):
    """A pam-auth-update profile: `Field: value` lines, continuation lines indented."""
    fields, last = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line[:1] in (" ", "\t") and last:
                fields[last] += "\n" + line.strip()
            elif ":" in line:
                last, _, value = line.partition(":")
                fields[last] = value.strip()
            elif line.strip():
                raise CheckFailed("a profile line that is no field: %r" % line)
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--multiarch", default="")
    args = parser.parse_args()
    security = os.path.join("lib", args.multiarch, "security") if args.multiarch \
        else os.path.join("lib", "security")
    module = os.path.join(security, "pam_zeltoken.so")
    files = [module, "share/pam-configs/zeltoken", "share/man/man8/pam_zeltoken.8",
             "share/doc/libpam-zeltoken/logins.md"]
    prefix = tempfile.mkdtemp(prefix="pam-install-")
    packages = tempfile.mkdtemp(prefix="pam-deb-")
    try:
        done = subprocess.run(["cmake", "--install", args.build, "--component", "pam",
                               "--prefix", prefix], capture_output=True, text=True)
        check(done.returncode == 0, "cmake --install of the pam component",
              done.stdout + done.stderr)
        installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                           for d, _, names in os.walk(prefix) for f in names)
        check(installed == sorted(files), "the component installs the module and its files only",
              installed)
        exported = subprocess.run(["nm", "-D", "--defined-only", os.path.join(prefix, module)],
                                  capture_output=True, text=True, check=True).stdout.split()
        symbols = sorted(s for s in exported if s.startswith("pam_") or "_Z" in s)
        check(symbols == ["pam_sm_authenticate", "pam_sm_setcred"],
              "the module exports PAM's two entry points and nothing of C++", symbols)
        fields = profile_fields(os.path.join(prefix, "share/pam-configs/zeltoken"))
        check(fields.get("Default") == "no" and fields.get("Auth-Type") == "Additional"
              and "pam_zeltoken.so" in fields.get("Auth", "")
              and "default=die" in fields.get("Auth", ""),
              "the pam-auth-update profile is off by default and fails closed", fields)
        words = ("url=", "key_file=", "ca_file=", "timeout_ms=", "mode=code",
                 "mode=password+code", "skip_group=", "prompt=", "PAM_SUCCESS", "PAM_AUTH_ERR",
                 "PAM_USER_UNKNOWN", "PAM_MAXTRIES", "PAM_AUTHINFO_UNAVAIL", "PAM_SERVICE_ERR",
                 "PAM_IGNORE", "user_unknown=ignore", "authinfo_unavail=")
        for name in ("share/man/man8/pam_zeltoken.8", "share/doc/libpam-zeltoken/logins.md"):
            with open(os.path.join(prefix, name)) as f:
                page = f.read()
            missing = [word for word in words if word not in page]
            check(not missing and "@PROJECT_VERSION@" not in page,
                  "%s names every argument and return value" % os.path.basename(name), missing)

        if shutil.which("cpack") is None or shutil.which("dpkg-deb") is None:
            print("skip the .deb: cpack or dpkg-deb is missing")
            return 0
        done = subprocess.run(["cpack", "-G", "DEB", "--config",
                               os.path.join(args.build, "CPackConfig.cmake"),
                               "-D", "CPACK_COMPONENTS_ALL=pam"],
                              capture_output=True, text=True, cwd=packages)
        debs = glob.glob(os.path.join(packages, "libpam-zeltoken_*.deb"))
        check(done.returncode == 0 and len(debs) == 1, "cpack makes libpam-zeltoken's .deb",
              done.stdout + done.stderr)
        listing = subprocess.run(["dpkg-deb", "-c", debs[0]], capture_output=True, text=True,
                                 check=True).stdout
        paths = sorted(line.split()[-1][1:] for line in listing.splitlines()
                       if not line.startswith("d"))
        check(paths == sorted("/usr/" + f for f in files), "the .deb holds the same files", paths)
        control = subprocess.run(["dpkg-deb", "-f", debs[0]], capture_output=True, text=True,
                                 check=True).stdout
        check("Package: libpam-zeltoken" in control and "libpam0g" in control
              and "libcurl4" in control and "gnome-keyring" not in control,
              "its control names the package and the libraries it needs", control)
        print("PASS")
        return 0
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(packages, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
