"""What the black-box tests share around the processes they drive: checks, settings files,
the zelserver process and its reported port, the service's outbox, a private PostgreSQL
cluster and the verification request. Plain python3 only, nothing of the project's code.
"""
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

from zelclient import VERIFY_KEY

SKIP = 77  # the exit code ctest reads as "skipped"
LISTENING = re.compile(r"zelserver listening on 127\.0\.0\.1:(\d+)\n")
ADMIN = re.compile(r"zelserver admin on 127\.0\.0\.1:(\d+)\n")


class CheckFailed(Exception):
    pass


def make_authority(workdir, hosts):
    """A private certificate authority made with openssl in `workdir`, and a server certificate
    for each host name of `hosts` ({"localhost": ["DNS:localhost", "IP:127.0.0.1"]}). Gives
    (the authority's certificate file, {host: file of the certificate and its key, as HAProxy
    reads them})."""
    def run(*args):
        done = subprocess.run(["openssl"] + list(args), capture_output=True, text=True)
        if done.returncode != 0:
            raise CheckFailed("openssl %s failed: %s" % (args[0], done.stderr))

    ca_key, ca = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-days", "2", "-subj", "/CN=zeltoken e2e authority",
        "-keyout", ca_key, "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    pems = {}
    for name, alt in hosts.items():
        stem = os.path.join(workdir, name)
        with open(stem + ".ext", "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s\n" % ",".join(alt))
        run("req", "-new", *curve, "-subj", "/CN=" + name, "-keyout", stem + ".key",
            "-out", stem + ".csr")
        run("x509", "-req", "-days", "2", "-in", stem + ".csr", "-CA", ca, "-CAkey", ca_key,
            "-CAcreateserial", "-extfile", stem + ".ext", "-out", stem + ".crt")
        with open(stem + ".pem", "w") as out:
            for part in (".crt", ".key"):
                with open(stem + part) as f:
                    out.write(f.read())
        pems[name] = stem + ".pem"
    return ca, pems


def balancer_config(template, front, backends, tls_front, certificate, admins, source=None):
    """server/deploy/haproxy.cfg with the test's ports in place of 8080 to 8084 and 8443 (and of
    the admin listeners' 9081 to 9084 that the health check asks: `admins`), the test's
    certificate in place of the deployed one, and with `source` the address the balancer
    connects to zelserver from."""
    with open(template) as f:
        text = f.read()
    text = text.replace("127.0.0.1:8080", "127.0.0.1:%d" % front)
    text = text.replace("127.0.0.1:8443", "127.0.0.1:%d" % tls_front)
    text = text.replace("/etc/zelserver/tls/zelserver.pem", certificate)
    for n, (port, admin) in enumerate(zip(backends, admins), start=1):
        text = text.replace("127.0.0.1:%d check port %d" % (8080 + n, 9080 + n),
                            "127.0.0.1:%d check port %d" % (port, admin))
    if source:
        text = text.replace("backend zelserver\n", "backend zelserver\n    source %s\n" % source)
    return text


def check(condition, what, detail="", echo=True):
    if not condition:
        raise CheckFailed("%s %s" % (what, detail))
    if echo:
        print("ok   %s" % what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ini(path, values, comment=None):
    with open(path, "w") as f:
        if comment:
            f.write("# %s\n" % comment)
        for key, value in values.items():
            f.write("%s = %s\n" % (key, value))


def shared_settings(shared):
    """The settings keys of the values a client shares with the service (zelclient.Shared)."""
    return {"phone_cipher_key": shared.cipher_key, "phone_cipher_iv": shared.cipher_iv,
            "signing_prefix": shared.signing_prefix, "token_epoch": str(shared.token_epoch),
            "store_id": shared.store_id}


def server_settings(shared, workdir, database_url, **extra):
    """A zelserver settings dict on port 0 with its data and outbox under `workdir`."""
    values = shared_settings(shared)
    keys = os.path.join(workdir, "verify_keys")
    if not os.path.exists(keys):
        fd = os.open(keys, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (VERIFY_KEY + "\n").encode())
        os.close(fd)
    values.update({"listen": "127.0.0.1:0", "data_dir": os.path.join(workdir, "data"),
                   "database_url": database_url, "verify_keys_file": keys,
                   "outbox_path": os.path.join(workdir, "outbox.jsonl")})
    values.update({k: str(v) for k, v in extra.items()})
    return values


def outbox_rows(path, live=False):
    """Every line of the outbox, parsed; a torn line or a missing final newline fails. `live`:
    the service may be appending right now, and a reader can see part of a write that crosses a
    page, so a last line without its newline is one still being written and is left out."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    if live:
        lines[-1] = ""
    if lines[-1] != "":
        raise CheckFailed("the outbox ends with a whole line %r" % lines[-1][:80])
    rows = []
    for line in lines[:-1]:
        try:
            rows.append(json.loads(line))
        except ValueError:
            raise CheckFailed("a torn outbox line: %r" % line[:80])
    return rows


def outbox_codes(path, phone):
    """The codes the service sent to `phone`, oldest first."""
    return [row["code"] for row in outbox_rows(path) if row.get("phone") == phone]


def bind_token(client, outbox, phone):
    """A code request and the activation, as the token makes them; gives the verification code
    (the token's secret)."""
    answer, _ = client.signed_put(client.code_request_target(phone))
    check(answer.status == 202, "a code is sent to %s" % phone, repr(answer), echo=False)
    secret = outbox_codes(outbox, phone)[-1]
    answer, _ = client.signed_put(client.activation_target(phone,
                                                           client.activation_code(phone, secret)))
    check(answer.status == 200, "%s is bound" % phone, repr(answer), echo=False)
    return secret


def post_verify(port, phone, code, user=None):
    """POST /v2/Verify through urllib, of a phone or (with `user`) a user name; gives (status,
    parsed JSON body or None)."""
    body = json.dumps({"user": user, "code": code} if user is not None
                      else {"phone": phone, "code": code}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/v2/Verify" % port, data=body,
                                     method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + VERIFY_KEY})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


class ServerProcess:
    """`zelserver serve` on port 0; the port is read from its first line, the admin listener's
    (/metrics, /healthz) from its second (admin_port). With `stdout_path` the standard output
    goes to that file (so that it can be scanned later) and is polled."""

    def __init__(self, binary, settings, cwd, stderr_path, name="zelserver", env=None,
                 stdout_path=None):
        self.name = name
        self.stderr_path = stderr_path
        self.stderr = open(stderr_path, "wb")
        self.stdout = open(stdout_path, "wb") if stdout_path else None
        self.proc = subprocess.Popen([binary, "--settings", settings, "serve"], env=env,
                                     stdout=self.stdout or subprocess.PIPE, stderr=self.stderr,
                                     cwd=cwd)
        if stdout_path:
            line = ""
            deadline = time.time() + 30
            while time.time() < deadline and self.proc.poll() is None:
                with open(stdout_path) as f:
                    line = f.read()
                if LISTENING.search(line) and ADMIN.search(line):
                    break
                time.sleep(0.02)
            match, admin = LISTENING.search(line), ADMIN.search(line)
        else:
            line = self.proc.stdout.readline().decode()
            match = LISTENING.fullmatch(line)
            second = self.proc.stdout.readline().decode() if match else ""
            admin = ADMIN.fullmatch(second)
            line += second
        if not match or not admin:
            self.kill()
            raise CheckFailed("%s did not report its ports: %r %s" % (name, line, self.log()))
        self.port = int(match.group(1))
        self.admin_port = int(admin.group(1))

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _close(self):
        for stream in (self.stdout, self.stderr):
            if stream is not None and not stream.closed:
                stream.close()

    def stop(self):
        """SIGTERM, then SIGKILL after 10 s."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close()

    def kill(self):
        """SIGKILL at once: the crash the service must survive."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self._close()


class PostgresCluster:
    """A private cluster on a unix socket only (listen_addresses=''), removed at the end.
    initdb refuses root, so as root the cluster belongs to the postgres user."""

    def __init__(self, base):
        self.bindir = os.environ.get("ZEL_PG_BINDIR", "/usr/lib/postgresql/15/bin")
        self.dir = os.path.join(base, "pg")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.prefix = []
        self.started = False

    def available(self):
        return os.path.exists(os.path.join(self.bindir, "initdb"))

    def run(self, *args):
        cmd = self.prefix + [os.path.join(self.bindir, args[0])] + list(args[1:])
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise CheckFailed("%s failed: %s %s" % (args[0], done.stdout, done.stderr))
        return done.stdout

    def start(self):
        os.mkdir(self.dir, 0o700)
        if os.geteuid() == 0:
            try:
                pg = pwd.getpwnam("postgres")
            except KeyError:
                raise CheckFailed("running as root needs the user postgres for initdb")
            os.chown(self.dir, pg.pw_uid, pg.pw_gid)
            os.chmod(os.path.dirname(self.dir), 0o755)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.run("initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                 "--no-sync")
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w", "-t", "60",
                 "-o", "-k %s -p %d -c listen_addresses='' -c fsync=off" % (self.dir, self.port),
                 "start")
        self.started = True
        self.run("createdb", "-h", self.dir, "-p", str(self.port), "-U", "postgres", "zeltest")
        return "postgresql://postgres@/zeltest?host=%s&port=%d" % (self.dir, self.port)

    def stop(self):
        if self.started:
            subprocess.run(self.prefix + [os.path.join(self.bindir, "pg_ctl"), "-D", self.data,
                                          "-m", "immediate", "-w", "stop"], capture_output=True)
            self.started = False
