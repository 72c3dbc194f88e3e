"""What the PAM tests share: a zelserver on SQLite with bound phones and accounts, the key file,
PAM stacks in a private folder run by pamtester under libpam-wrapper (no root, the machine's
own /etc/pam.d untouched), and the names of PAM's return values. Plain python3 only.
"""
import contextlib
import ctypes
import ctypes.util
import fcntl
import os
import shutil
import socket
import subprocess
import threading
import time

from harness import CheckFailed, ServerProcess, check, server_settings, write_ini
from zelclient import VERIFY_KEY, Client, Shared, step_count, token_code

SHARED = Shared(cipher_key="pam-test-phone-cipher-key-32byte", cipher_iv="pam-test-iv-16by",
                signing_prefix="pam-sign:", token_epoch=1262304000, store_id="555000222")

# PAM's return values by name (Linux-PAM's numbering, security/_pam_types.h).
PAM_CODES = {"PAM_SUCCESS": 0, "PAM_SERVICE_ERR": 3, "PAM_PERM_DENIED": 6,
             "PAM_AUTH_ERR": 7, "PAM_AUTHINFO_UNAVAIL": 9, "PAM_USER_UNKNOWN": 10,
             "PAM_MAXTRIES": 11, "PAM_CONV_ERR": 19, "PAM_IGNORE": 25}


def pam_texts():
    """pamtester's last line for each return value: libpam's own pam_strerror texts."""
    name = ctypes.util.find_library("pam")
    if name is None:
        raise CheckFailed("libpam not found")
    lib = ctypes.CDLL(name)
    lib.pam_strerror.restype = ctypes.c_char_p
    lib.pam_strerror.argtypes = [ctypes.c_void_p, ctypes.c_int]
    texts = {}
    for what, code in PAM_CODES.items():
        texts[what] = "pamtester: " + lib.pam_strerror(None, code).decode()
    texts["PAM_SUCCESS"] = "pamtester: successfully authenticated"
    return texts


def find_library(names, folders=("/usr/lib/x86_64-linux-gnu", "/usr/lib", "/lib")):
    for folder in folders:
        for name in names:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return path
    return None


class Service:
    """A zelserver on SQLite in `workdir`, its phones bound and named by accounts."""

    def __init__(self, binary, workdir):
        self.binary = binary
        # A folder of its own: the service makes the folders of its data its own (0700, 0600).
        self.workdir = os.path.join(workdir, "service")
        os.mkdir(self.workdir, 0o700)
        workdir = self.workdir
        self.settings = os.path.join(workdir, "settings.ini")
        write_ini(self.settings,
                  server_settings(SHARED, workdir, "sqlite:" + os.path.join(workdir, "zel.db"),
                                  threads=2, io_threads=1, daily_cap_client=100000,
                                  daily_cap_network=100000, daily_cap_total=100000,
                                  daily_cap_phone=1000),
                  comment="PAM tests: the shared values and the service's own keys")
        self.secrets = {}
        self.server = None

    def start(self):
        self.server = ServerProcess(self.binary, self.settings, self.workdir,
                                    os.path.join(self.workdir, "zelserver.stderr"))
        self.client = Client(self.server.port, SHARED)
        return self

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.port

    def stop(self):
        if self.server is not None:
            self.server.stop()

    def command(self, *args):
        return subprocess.run([self.binary, "--settings", self.settings] + list(args),
                              capture_output=True, text=True, cwd=self.workdir)

    def bind(self, phone):
        """Binds `phone` as a token would: a code by "SMS" (the outbox), then the activation."""
        from harness import outbox_codes
        answer, _ = self.client.signed_put(self.client.code_request_target(phone))
        check(answer.status == 202, "a code is sent to %s" % phone, repr(answer), echo=False)
        secret = outbox_codes(os.path.join(self.workdir, "outbox.jsonl"), phone)[-1]
        target = self.client.activation_target(phone, self.client.activation_code(phone, secret))
        answer, _ = self.client.signed_put(target)
        check(answer.status == 200, "%s binds" % phone, repr(answer), echo=False)
        self.secrets[phone] = secret

    def add_account(self, user, phone):
        done = self.command("account", "add", user, phone)
        check(done.returncode == 0, "account %s added" % user, done.stdout + done.stderr,
              echo=False)

    def code(self, phone, steps_ahead=0):
        """The code the phone's token shows now (or that many steps later)."""
        step = step_count(time.time(), SHARED.token_epoch) + steps_ahead
        return token_code(phone, self.secrets[phone], step)

    def wrong_code(self, phone):
        step = step_count(time.time(), SHARED.token_epoch)
        near = {token_code(phone, self.secrets[phone], s) for s in range(step - 3, step + 4)}
        return next("%06d" % n for n in range(1000000) if "%06d" % n not in near)

    def has_accounts(self):
        """False while this zelserver has no `account` command (its usage error, exit 2)."""
        return self.command("account", "list").returncode == 0


def write_key(path, key=VERIFY_KEY, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, (key + "\n").encode())
    os.close(fd)
    os.chmod(path, mode)
    return path


class Listener:
    """A loopback port that takes connections and never answers (`accept=False`: never even
    accepts them; the kernel completes the handshake into the backlog). Counts what came."""

    def __init__(self, accept=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.held = []
        self.stopping = False
        self.thread = None
        if accept:
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            self.held.append(conn)

    def close(self):
        self.stopping = True
        if self.thread is not None:
            self.thread.join()
        for conn in self.held:
            conn.close()
        self.sock.close()


# libpam-wrapper copies a program's stacks into one of 36 folders /tmp/pam.X that every program
# under it on this machine shares, and two that start at once may take the same one: each then
# reads whichever copy of a stack of one name came last, and the first to end removes the folder
# under the other. Every program run under it here holds this lock, so that no two do at once,
# whichever test (or build tree) runs them.
WRAPPER_LOCK = "/tmp/zeltoken-tests-pam_wrapper.lock"


@contextlib.contextmanager
def wrapper_exclusive():
    """Held while a program under libpam-wrapper starts, authenticates and ends."""
    fd = os.open(WRAPPER_LOCK, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


class Pam:
    """PAM stacks in a private folder, run through pamtester under libpam-wrapper."""

    def __init__(self, workdir, module, preload_first=""):
        self.module = module
        self.dir = os.path.join(workdir, "pam.d")
        os.makedirs(self.dir, exist_ok=True)
        self.wrapper = find_library(["libpam_wrapper.so", "libpam_wrapper.so.0"])
        self.pamtester = shutil.which("pamtester")
        # A sanitizer's runtime must come before everything else in a program built without it.
        self.preload_first = preload_first
        self.texts = pam_texts()
        self.env_extra = {}

    def missing(self):
        """What the machine lacks for these tests, or None."""
        if self.wrapper is None:
            return "libpam-wrapper (libpam_wrapper.so) is not installed"
        if self.pamtester is None:
            return "pamtester is not installed"
        return None

    def stack(self, name, lines):
        """Writes the stack `name`; `lines` name the module as ZELTOKEN."""
        with open(os.path.join(self.dir, name), "w") as f:
            for line in lines:
                f.write(line.replace("ZELTOKEN", self.module) + "\n")
        return name

    def env(self, extra=None):
        env = dict(os.environ)
        preload = [p for p in (self.preload_first, self.wrapper) if p]
        env.update({"LD_PRELOAD": ":".join(preload), "PAM_WRAPPER": "1",
                    "PAM_WRAPPER_SERVICE_DIR": self.dir, "LANG": "C.UTF-8", "PAM_WRAPPER_DEBUGLEVEL": "2"})
        env.pop("LC_ALL", None)
        env.pop("LC_MESSAGES", None)
        env.update(self.env_extra)
        env.update(extra or {})
        return env

    def authenticate(self, service, user, answers, env=None, timeout=20):
        """pamtester SERVICE USER authenticate with `answers` typed, one line each. Gives
        (the return value's name, pamtester's output, seconds taken)."""
        with wrapper_exclusive():
            started = time.monotonic()
            done = subprocess.run([self.pamtester, "-v", service, user, "authenticate"],
                                  input="".join(a + "\n" for a in answers),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  env=self.env(env), timeout=timeout)
            took = time.monotonic() - started
        output = done.stdout
        if "Sanitizer:" in output or "runtime error:" in output:
            return "a sanitizer's report", output, took
        verdicts = [line for line in output.splitlines() if line.startswith("pamtester: ")]
        for name, text in self.texts.items():
            if verdicts and verdicts[-1] == text:
                return name, output, took
        return "unknown (exit %d)" % done.returncode, output, took
