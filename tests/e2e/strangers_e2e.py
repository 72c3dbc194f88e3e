#!/usr/bin/env python3
"""Four zelserver processes on one private PostgreSQL database, attacked by a stranger who holds
only what every token holds (the signing prefix and the phone cipher) and by a burst of wrong
codes at the verification:
  - the guessing loop: with no live code the activation endpoint answers a bound phone's current
    codes exactly as it answers a wrong one (only the activation that bound, repeated, gets 200);
  - the stranger's lock: a code request for a bound phone and 20 wrong activations lock its
    activations, never its owner's logins;
  - 100 wrong codes at once, spread over the four processes: exactly lockout_failures of them
    are answered "wrong code", the others 423, and so is the right code afterwards;
  - a phone rebound through one process: another that keeps the old binding in memory refuses
    the old token's next code and accepts the new token's.
Exit 0 on success, 1 on a failed check, 77 when PostgreSQL is not installed.

  strangers_e2e.py --zelserver PATH
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, PostgresCluster, ServerProcess, bind_token,  # noqa: E402
                     check, outbox_codes, server_settings, write_ini)
from zelclient import Client, Shared, step_count, token_code  # noqa: E402

SHARED = Shared(cipher_key="st-e2e-phone-cipher-key-32-bytes", cipher_iv="st-e2e-iv-16byte",
                signing_prefix="st-e2e-s:", token_epoch=1262304000, store_id="555000333")
PROCESSES = 4
LOCKOUT_FAILURES = 10


def parallel(count, call):
    with ThreadPoolExecutor(max_workers=count) as pool:
        return list(pool.map(call, range(count)))


def current(phone, secret, delta=0):
    return token_code(phone, secret, step_count(time.time(), SHARED.token_epoch) + delta)


def wrong_code(phone, secret):
    """A six-digit code that no step near now gives."""
    near = {current(phone, secret, d) for d in range(-4, 5)}
    return next("%06d" % n for n in range(1000000) if "%06d" % n not in near)


def guessing_loop(clients, outbox):
    phone = "13600000001"
    secret = bind_token(clients[0], outbox, phone)
    made_it = clients[0].activation_code(phone, secret)
    answers = []
    for n, code in enumerate([current(phone, secret, d) for d in (-2, -1, 0, 1)]
                             + [wrong_code(phone, secret)]):
        if code == made_it:
            continue
        answer, _ = clients[1 + n % 3].signed_put(clients[0].activation_target(phone, code))
        answers.append((answer.status, answer.body))
    check(len(answers) >= 4 and all(a == (403, answers[-1][1]) for a in answers),
          "with no live code, a bound phone's current codes and a wrong one get one answer",
          answers)
    answer, _ = clients[2].signed_put(clients[0].activation_target(phone, made_it))
    check(answer.status == 200, "the activation that bound, repeated, is still answered 200",
          repr(answer))
    answer = clients[3].verify(phone, current(phone, secret))
    check(answer.status == 200, "the owner's current code was never given away", repr(answer))


def strangers_lock(clients, outbox):
    phone = "13600000002"
    secret = bind_token(clients[0], outbox, phone)
    answer, _ = clients[1].signed_put(clients[1].code_request_target(phone))
    check(answer.status == 202, "a stranger asks a code for the bound phone", repr(answer))
    target = clients[1].activation_target(phone, wrong_code(phone, outbox_codes(outbox, phone)[-1]))
    now = int(time.time())
    statuses = [clients[n % PROCESSES].signed_put(target, timestamp=now - n)[0].status
                for n in range(20)]
    check(statuses.count(403) == LOCKOUT_FAILURES and statuses.count(423) == 20 - LOCKOUT_FAILURES,
          "20 wrong activations: ten refused, then the activations are locked", statuses)
    answer = clients[2].verify(phone, current(phone, secret))
    check(answer.status == 200, "the owner's code is still accepted at /v2/Verify", repr(answer))


def burst(clients, outbox):
    phone = "13600000003"
    secret = bind_token(clients[0], outbox, phone)
    wrong = wrong_code(phone, secret)
    answers = parallel(100, lambda n: clients[n % PROCESSES].verify(phone, wrong))
    errors = [(a.status, a.json().get("error")) for a in answers]
    wrongs = errors.count((401, "wrong code"))
    locked = errors.count((423, "phone locked"))
    check(wrongs == LOCKOUT_FAILURES and locked == 100 - LOCKOUT_FAILURES,
          "100 wrong codes at once over four processes: exactly %d answered as wrong, the rest "
          "locked" % LOCKOUT_FAILURES, "%d wrong, %d locked: %s" % (wrongs, locked, set(errors)))
    right = [clients[n].verify(phone, current(phone, secret)) for n in range(PROCESSES)]
    check(all(a.status == 423 for a in right), "the right code then gets the same 423",
          [repr(a) for a in right])


def stale_binding(clients, outbox):
    phone = "13600000004"
    old = bind_token(clients[0], outbox, phone)
    # Process 1 reads the binding (and keeps it) on a wrong code, which it counts.
    answer = clients[1].verify(phone, wrong_code(phone, old))
    check(answer.status == 401, "a wrong code at process 1", repr(answer))
    # The rebind's code request a second on (the first one's signature would be a replay).
    answer, _ = clients[0].signed_put(clients[0].code_request_target(phone),
                                      timestamp=int(time.time()) + 1)
    check(answer.status == 202, "a second code is sent to %s" % phone, repr(answer))
    new = outbox_codes(outbox, phone)[-1]
    answer, _ = clients[0].signed_put(clients[0].activation_target(
        phone, clients[0].activation_code(phone, new)))
    check(answer.status == 200, "process 0 binds a new token", repr(answer))
    answer = clients[1].verify(phone, current(phone, old, 1))
    check(answer.status == 401 and answer.json().get("error") == "wrong code",
          "after a rebind through process 0, process 1 refuses the old token's next code",
          repr(answer))
    answer = clients[1].verify(phone, current(phone, new, 1))
    check(answer.status == 200, "and accepts the new token's", repr(answer))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zelserver-strangers-")
    cluster = PostgresCluster(workdir)
    servers = []
    try:
        if not cluster.available():
            print("SKIP: the PostgreSQL binaries are not installed")
            return SKIP
        database_url = cluster.start()
        outbox = os.path.join(workdir, "outbox.jsonl")
        for n in range(PROCESSES):
            home = os.path.join(workdir, "p%d" % n)
            os.mkdir(home)
            values = server_settings(SHARED, home, database_url, threads=8, database_pool=4,
                                     lockout_failures=LOCKOUT_FAILURES, resend_interval_s=0,
                                     daily_cap_client=100000)
            # One outbox, one verify key and one secret key: one service, four processes.
            values.update({"outbox_path": outbox,
                           "verify_keys_file": server_settings(SHARED, workdir, "")[
                               "verify_keys_file"],
                           "secret_key_file": os.path.join(workdir, "secret.key")})
            settings = os.path.join(home, "settings.ini")
            write_ini(settings, values)
            servers.append(ServerProcess(args.zelserver, settings, home,
                                         os.path.join(home, "stderr"), name="zel%d" % n))
        clients = [Client(server.port, SHARED) for server in servers]
        guessing_loop(clients, outbox)
        strangers_lock(clients, outbox)
        burst(clients, outbox)
        stale_binding(clients, outbox)
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        for server in servers:
            print("--- %s stderr ---\n%s" % (server.name, server.log()[-2000:]))
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        for server in servers:
            server.stop()
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
