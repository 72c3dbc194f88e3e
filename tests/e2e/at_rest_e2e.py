#!/usr/bin/env python3
"""No verification code at rest: the binding's secret is derived from the code the SMS brings, so
no copy of the service's files may hold one. Against the built zelserver:
  - a code left in plain text by an earlier version (written into the database by hand) is
    sealed at the next start and still binds; on SQLite it is then gone from the files too;
  - 20 phones are sent a code and 10 of them bind; a copy of the live data folder (SQLite: the
    database, its WAL and shm) or of PostgreSQL's pg_wal and heap files (after a CHECKPOINT)
    holds none of the 20 codes;
  - the same after a kill -9 and a restart, after which the 10 phones still waiting bind with
    their codes (the codes were kept, sealed, not dropped).
Exit 0 on success, 1 on a failed check, 77 when PostgreSQL is not installed.

  at_rest_e2e.py --zelserver PATH --backend sqlite|postgresql
"""
import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess, check,  # noqa: E402
                     outbox_codes, server_settings, write_ini)
from zelclient import Client, Shared, step_count, token_code  # noqa: E402

SHARED = Shared(cipher_key="at-rest-test-phone-cipher-key-32", cipher_iv="at-rest-test-iv1",
                signing_prefix="restsig1:", token_epoch=1262304000, store_id="555000444")
PHONES = ["1395000%04d" % n for n in range(20)]
LEGACY_PHONE = "13955550000"
LEGACY_CODE = "LEGACYPLAIN7Q"


def file_bytes(paths):
    """The bytes of every regular file under the paths (folders walked), read now: the copy."""
    copy = {}
    for top in paths:
        for root, _, names in os.walk(top):
            for name in names:
                path = os.path.join(root, name)
                try:
                    with open(path, "rb") as f:
                        copy[path] = f.read()
                except (FileNotFoundError, IsADirectoryError):
                    pass  # a WAL segment recycled while the copy was made
    return copy


def codes_in(copy, codes):
    return sorted({(code, os.path.basename(path)) for path, data in copy.items()
                   for code in codes if code.encode() in data})


class Backend:
    def __init__(self, kind, workdir):
        self.kind = kind
        self.workdir = workdir
        self.data = os.path.join(workdir, "data")
        self.cluster = PostgresCluster(workdir) if kind == "postgresql" else None

    def start(self):
        if self.cluster:
            return self.cluster.start()
        return "sqlite:" + os.path.join(self.data, "zelserver.db")

    def sql(self, statement):
        if self.cluster:
            self.cluster.run("psql", "-h", self.cluster.dir, "-p", str(self.cluster.port), "-U",
                             "postgres", "-d", "zeltest", "-v", "ON_ERROR_STOP=1", "-c",
                             statement)
            return
        db = sqlite3.connect(os.path.join(self.data, "zelserver.db"))
        db.execute(statement)
        db.commit()
        db.close()

    def live_copy(self):
        """What a thief who copies the files gets: SQLite's data folder; PostgreSQL's WAL and
        heap files once the cluster has written its buffers out."""
        if self.cluster:
            self.sql("CHECKPOINT")
            return file_bytes([os.path.join(self.cluster.data, "pg_wal"),
                               os.path.join(self.cluster.data, "base")])
        return file_bytes([self.data])

    def stop(self):
        if self.cluster:
            self.cluster.stop()


def bind(client, phone, code):
    answer, _ = client.signed_put(client.activation_target(phone,
                                                           client.activation_code(phone, code)))
    return answer.status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgresql"], required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zelserver-at-rest-")
    backend = Backend(args.backend, workdir)
    server = None
    try:
        if backend.cluster and not backend.cluster.available():
            print("SKIP: PostgreSQL binaries not found in %s" % backend.cluster.bindir)
            return SKIP
        settings = os.path.join(workdir, "settings.ini")
        outbox = os.path.join(workdir, "outbox.jsonl")  # the SMS, outside the data folder
        write_ini(settings, server_settings(SHARED, workdir, backend.start()))

        def start(n):
            return ServerProcess(args.zelserver, settings, workdir,
                                 os.path.join(workdir, "server-%d.stderr" % n))

        # A code pending in plain text, as an earlier version stored it.
        server = start(0)
        server.stop()
        now = int(time.time())
        backend.sql("INSERT INTO phones (phone, code, code_expires, last_send, last_seen) VALUES "
                    "('%s', '%s', %d, %d, %d)" % (LEGACY_PHONE, LEGACY_CODE, now + 300, now, now))
        server = start(1)
        check("sealed 1 pending verification codes" in server.log(),
              "the start seals the code stored in plain", server.log()[-500:])
        if backend.kind == "sqlite":
            check(not codes_in(backend.live_copy(), [LEGACY_CODE]),
                  "the plain code is gone from the database's files after the start")
        client = Client(server.port, SHARED)
        check(bind(client, LEGACY_PHONE, LEGACY_CODE) == 200,
              "the code stored in plain, sealed at start, still binds")

        for phone in PHONES:
            answer, _ = client.signed_put(client.code_request_target(phone))
            check(answer.status == 202, "a code is sent to %s" % phone, repr(answer), echo=False)
        codes = {phone: outbox_codes(outbox, phone)[-1] for phone in PHONES}
        for phone in PHONES[:10]:
            check(bind(client, phone, codes[phone]) == 200, "%s binds" % phone, echo=False)
        found = codes_in(backend.live_copy(), codes.values())
        check(not found, "a copy of the live files holds none of the 20 codes (10 bound, 10 "
              "pending)", found)

        server.kill()
        server = start(2)
        found = codes_in(backend.live_copy(), codes.values())
        check(not found, "nor after a kill -9 and a restart", found)
        client = Client(server.port, SHARED)
        bound = [bind(client, phone, codes[phone]) for phone in PHONES[10:]]
        check(bound == [200] * 10, "the 10 phones still waiting bind with their codes", bound)
        phone = PHONES[0]
        status = client.verify(phone, token_code(phone, codes[phone],
                                                 step_count(time.time(), SHARED.token_epoch)))
        check(status.status == 200, "a token bound before the kill still verifies", repr(status))
        found = codes_in(backend.live_copy(), list(codes.values()) + [LEGACY_CODE] *
                         (backend.kind == "sqlite"))
        check(not found, "and none once they are all bound", found)
        server.stop()
        print("PASS (%s)" % args.backend)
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
        backend.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
