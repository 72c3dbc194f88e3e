#!/usr/bin/env python3
"""Files: only the service's own. The built zelserver with its SQLite database in a folder it
shares with other files (a script, notes), as an operator may set `database_url`:
  - `zelserver bindings` and `serve` leave the folder's mode and every other file's mode as they
    were (a 0755 script keeps its execute bit), and tighten the database they made;
  - a database folder others may write (0777, 0775, 1777) is refused before anything is opened,
    and keeps its mode;
  - a `secret_key_file` kept outside the data folder that its group or anyone may read (0640,
    0660, 0644) is refused with its mode unchanged; at 0600 the service starts with it.
Exit 0 on success, 1 on a failed check.

  file_modes_e2e.py --zelserver PATH
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CheckFailed, ServerProcess, check, server_settings, write_ini  # noqa: E402
from zelclient import Shared  # noqa: E402

SHARED = Shared(cipher_key="file-modes-test-cipher-key-32byt", cipher_iv="file-modes-iv-16",
                signing_prefix="modesig1:", token_epoch=1262304000, store_id="555000555")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zelserver-modes-")
    os.chmod(workdir, 0o755)
    server = None
    try:
        os.umask(0o022)
        shared = os.path.join(workdir, "shared")
        os.mkdir(shared, 0o755)
        foreign = {"backup.sh": 0o755, "notes.txt": 0o644, "team.csv": 0o664}
        for name, wanted in foreign.items():
            with open(os.path.join(shared, name), "w") as f:
                f.write("not zelserver's\n")
            os.chmod(os.path.join(shared, name), wanted)
        keys = os.path.join(workdir, "keys")
        os.mkdir(keys, 0o755)
        key = os.path.join(keys, "secret.key")
        db = os.path.join(shared, "zelserver.db")
        settings = os.path.join(workdir, "settings.ini")
        write_ini(settings, server_settings(SHARED, workdir, "sqlite:" + db,
                                            secret_key_file=key))

        def run(*verb):
            return subprocess.run([args.zelserver, "--settings", settings] + list(verb),
                                  capture_output=True, text=True, cwd=workdir, timeout=30)

        def foreign_kept(when):
            modes = {name: mode(os.path.join(shared, name)) for name in foreign}
            check(modes == foreign, "the other files keep their modes " + when,
                  {n: oct(m) for n, m in modes.items()})

        done = run("bindings")
        check(done.returncode == 0, "`zelserver bindings` runs on a database in a shared folder",
              done.stderr[-500:])
        foreign_kept("after `bindings`")
        check(mode(shared) == 0o755, "the shared folder keeps its mode", oct(mode(shared)))
        check(mode(db) == 0o600, "the database it made is 0600", oct(mode(db)))

        server = ServerProcess(args.zelserver, settings, workdir,
                               os.path.join(workdir, "server-0.stderr"))
        server.stop()
        check(mode(key) == 0o600, "the key it made is 0600", oct(mode(key)))
        os.chmod(db, 0o644)  # as an older version left it under umask 022
        done = run("bindings")
        check(done.returncode == 0 and mode(db) == 0o600,
              "a database of its own left readable is tightened", (done.stderr, oct(mode(db))))
        foreign_kept("after `serve` and a second `bindings`")

        for loose in (0o777, 0o775, 0o1777):
            os.chmod(shared, loose)
            done = run("bindings")
            check(done.returncode == 1 and "may be written by others" in done.stderr,
                  "a database folder of mode %o is refused" % loose, done.stderr[-500:])
            check(mode(shared) == loose, "and keeps that mode", oct(mode(shared)))
        os.chmod(shared, 0o755)
        foreign_kept("after the refusals")

        for loose in (0o640, 0o660, 0o644):
            os.chmod(key, loose)
            done = run("serve")
            check(done.returncode == 1 and "may be read by others" in done.stderr,
                  "a secret key file of mode %o is refused" % loose, done.stderr[-500:])
            check(mode(key) == loose, "and keeps that mode", oct(mode(key)))
        os.chmod(key, 0o600)
        server = ServerProcess(args.zelserver, settings, workdir,
                               os.path.join(workdir, "server-1.stderr"))
        server.stop()
        check(server.proc.returncode == 0, "at 0600 the service starts with it")
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        if server is not None:
            print("--- zelserver stderr ---\n%s" % server.log()[-4000:])
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
