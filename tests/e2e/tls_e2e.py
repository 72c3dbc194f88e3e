#!/usr/bin/env python3
"""The built zeltoken over HTTPS to the built zelserver behind HAProxy's TLS front end
(server/deploy/haproxy.cfg), with certificates of a private authority made with openssl for the
run: `send-code` and `bind` through `service_host = https://localhost:PORT` and `ca_file`, the
code the token then shows accepted by POST /v2/Verify over the same TLS front end. Refused: a
front end whose certificate names another host, a plain HTTP server on an https URL, a ca_file
that is not there; each exits 1, sends nothing and says why. Behind the balancer (trusted
through trusted_proxies) daily_cap_client counts each client, and a client that writes its own
X-Forwarded-For, through the balancer or straight to zelserver, is still counted as itself.
Exit 0 on success, 1 on a failed check, 77 when HAProxy or openssl is not installed.

  tls_e2e.py --zelserver PATH --zeltoken PATH --haproxy-config server/deploy/haproxy.cfg
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP, CheckFailed, ServerProcess, balancer_config, check,  # noqa: E402
                     free_port, make_authority, outbox_codes, server_settings, shared_settings,
                     write_ini)
from zelclient import VERIFY_KEY, Shared, phone_path_form, sign, step_count  # noqa: E402
from zelclient import raw_request, token_code  # noqa: E402

SHARED = Shared(cipher_key="tls-e2e-phone-cipher-key-32bytes", cipher_iv="tls-e2e-iv-16byt",
                signing_prefix="tls-e2e-s", token_epoch=1262304000, store_id="777000111")
BALANCER_SOURCE = "127.0.0.2"  # the address HAProxy reaches zelserver from: the trusted one
DAILY_CAP_CLIENT = 3


def wait_port(port, deadline=20):
    end = time.time() + deadline
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Balancer:
    """HAProxy from the repository's config, its TLS front end holding `pem`."""

    def __init__(self, haproxy, template, workdir, name, pem, backend, admin):
        self.front, self.tls = free_port(), free_port()
        config = os.path.join(workdir, name + ".cfg")
        with open(config, "w") as f:
            f.write(balancer_config(template, self.front, [backend] * 4, self.tls, pem,
                                    [admin] * 4, source=BALANCER_SOURCE))
        checked = subprocess.run([haproxy, "-c", "-f", config], capture_output=True, text=True)
        check(checked.returncode == 0, "the repository's HAProxy config is valid (%s)" % name,
              checked.stdout + checked.stderr)
        self.proc = subprocess.Popen([haproxy, "-db", "-f", config], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(workdir, name + ".log"), "wb"))
        check(wait_port(self.tls), "HAProxy's TLS front end listens (%s)" % name)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Home:
    """A token home for the zeltoken binary, with the file credential store."""

    def __init__(self, binary, path, service_host, ca_file):
        self.binary = binary
        self.path = path
        os.mkdir(path, 0o700)
        self.settings(service_host, ca_file)

    def settings(self, service_host, ca_file):
        values = shared_settings(SHARED)
        values.update({"service_host": service_host, "store_host": service_host,
                       "credential_store": "file", "ca_file": ca_file,
                       "http_timeout_ms": "10000"})
        write_ini(os.path.join(self.path, "settings.ini"), values)

    def run(self, *args):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ZELTOKEN_") and not k.startswith("LC_")}
        env.update({"ZELTOKEN_HOME": self.path, "LANG": "en_US.UTF-8"})
        done = subprocess.run([self.binary] + list(args), env=env, capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def secret(self):
        path = os.path.join(self.path, "credentials.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("secr")


def https_request(port, ca, method, target, headers=(), body=b"", source="127.0.0.1"):
    """One request to the TLS front end from the address `source`, the host name checked."""
    context = ssl.create_default_context(cafile=ca)
    connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=10,
                                             source_address=(source, 0))
    try:
        connection.request(method, target, body=body, headers=dict(headers))
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def signed_code_request(port, ca, phone, source, forwarded_for=None):
    """A code request signed over the https URL, as the token signs it."""
    target = "/v2/Activation/" + phone_path_form(phone, SHARED)
    stamp = int(time.time())
    headers = [("TimeStamp", str(stamp)),
               ("sign", sign("https://localhost:%d%s" % (port, target), stamp, SHARED))]
    if forwarded_for:
        headers.append(("X-Forwarded-For", forwarded_for))
    return https_request(port, ca, "PUT", target, headers, source=source)[0]


def bind_checks(home, balancer, ca, outbox):
    phone = "13812349001"
    status, out, err = home.run("send-code", phone)
    check(status == 0, "send-code over HTTPS through the TLS front end", repr((status, out, err)))
    codes = outbox_codes(outbox, phone)
    check(len(codes) == 1, "the service sent one code", codes)
    status, out, err = home.run("bind", phone, codes[0])
    check(status == 0 and home.secret() == codes[0], "bind over HTTPS stores the binding",
          repr((status, out, err)))
    status, out, err = home.run("code")
    check(status == 0 and len(out.strip()) == 6, "the bound token shows a code",
          repr((status, out, err)))
    shown = out.strip()
    expected = {token_code(phone, codes[0], step_count(time.time(), SHARED.token_epoch) + d)
                for d in (-1, 0)}
    check(shown in expected, "the code is the binding's", (shown, expected))
    status, body = https_request(
        balancer.tls, ca, "POST", "/v2/Verify",
        [("Content-Type", "application/json"), ("Authorization", "Bearer " + VERIFY_KEY)],
        json.dumps({"phone": phone, "code": shown}).encode())
    check(status == 200, "the service accepts that code over the same TLS front end",
          (status, body))


def refusal_checks(home, other, plain_port, ca, outbox):
    sent = len(outbox_codes(outbox, "13812349002"))

    def refused(what, service_host, ca_file, *fragments):
        home.settings(service_host, ca_file)
        start = time.time()
        status, out, err = home.run("send-code", "13812349002")
        took = time.time() - start
        check(status == 1 and all(f in err for f in fragments) and took < 8,
              "%s: exit 1 in %.1f s, saying why" % (what, took), repr((status, out, err)))
        check(len(outbox_codes(outbox, "13812349002")) == sent, "%s: no code was sent" % what)

    refused("a certificate for another host", "https://localhost:%d" % other.tls, ca,
            "https://localhost:%d" % other.tls, "subject name")
    refused("a plain HTTP server on an https URL", "https://localhost:%d" % plain_port, ca,
            "https://localhost:%d" % plain_port, "not TLS")
    missing = ca + ".missing"
    refused("a ca_file that is not there", "https://localhost:%d" % other.tls, missing,
            missing, "No such file or directory")


def forwarded_checks(balancer, server_port, ca, outbox):
    # The first client's send-code of the bind checks was one; it has two more today.
    for n in range(DAILY_CAP_CLIENT - 1):
        status = signed_code_request(balancer.tls, ca, "1381235%04d" % n, "127.0.0.1",
                                     forwarded_for="203.0.113.%d" % n)
        check(status == 202, "a code request through the balancer (%d)" % n, status)
    status = signed_code_request(balancer.tls, ca, "13812359999", "127.0.0.1",
                                 forwarded_for="203.0.113.99")
    check(status == 429, "a client writing its own X-Forwarded-For through the balancer is still "
          "counted as itself: daily_cap_client", status)
    status = signed_code_request(balancer.tls, ca, "13812358888", "127.0.0.3")
    check(status == 202, "another client behind the same balancer has its own count", status)
    # Straight to zelserver, where the test's client is no trusted proxy: headers ignored.
    target = "/v2/Activation/" + phone_path_form("13812357777", SHARED)
    stamp = int(time.time())
    host = "127.0.0.1:%d" % server_port
    answer = raw_request(server_port, "PUT", target,
                         [("TimeStamp", str(stamp)),
                          ("sign", sign("http://" + host + target, stamp, SHARED)),
                          ("X-Forwarded-For", "198.51.100.1"), ("X-Forwarded-Proto", "http")])
    check(answer.status == 429, "a stranger's X-Forwarded-For straight to zelserver dodges no "
          "daily_cap_client", repr(answer))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelserver", required=True)
    parser.add_argument("--zeltoken", required=True)
    parser.add_argument("--haproxy-config", required=True)
    args = parser.parse_args()
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    if not os.path.exists(haproxy) or not shutil.which("openssl"):
        print("SKIP: haproxy or openssl is not installed")
        return SKIP
    workdir = tempfile.mkdtemp(prefix="zelserver-tls-")
    os.chmod(workdir, 0o755)
    server = None
    balancers = []
    try:
        ca, pems = make_authority(workdir, {"localhost": ["DNS:localhost", "IP:127.0.0.1"],
                                            "other.example": ["DNS:other.example"]})
        service = os.path.join(workdir, "service")
        os.mkdir(service)
        values = server_settings(SHARED, service, "", daily_cap_client=DAILY_CAP_CLIENT,
                                 trusted_proxies=BALANCER_SOURCE)
        del values["database_url"]  # SQLite in data_dir
        settings = os.path.join(service, "settings.ini")
        write_ini(settings, values)
        outbox = values["outbox_path"]
        server = ServerProcess(args.zelserver, settings, service,
                               os.path.join(service, "stderr"))
        balancer = Balancer(haproxy, args.haproxy_config, workdir, "localhost",
                            pems["localhost"], server.port, server.admin_port)
        balancers.append(balancer)
        other = Balancer(haproxy, args.haproxy_config, workdir, "other", pems["other.example"],
                         server.port, server.admin_port)
        balancers.append(other)
        home = Home(args.zeltoken, os.path.join(workdir, "token"),
                    "https://localhost:%d" % balancer.tls, ca)
        bind_checks(home, balancer, ca, outbox)
        refused = Home(args.zeltoken, os.path.join(workdir, "refused"),
                       "https://localhost:%d" % other.tls, ca)
        refusal_checks(refused, other, server.port, ca, outbox)
        forwarded_checks(balancer, server.port, ca, outbox)
        print("PASS")
        return 0
    except CheckFailed as e:
        print("FAIL: %s" % e)
        if server is not None:
            print("--- zelserver stderr ---\n%s" % server.log()[-3000:])
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        for balancer in balancers:
            balancer.stop()
        if server is not None:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
