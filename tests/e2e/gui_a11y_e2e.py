"""The desktop app read and driven through the accessibility bus, as a screen reader user would.

The built zeltoken-gui runs on a private Xvfb display with a private session bus and the
accessibility bus, against a loopback service of this file's own (LoopbackService) that answers
every GET /UtcNow/ only after 3 s. Checks:
  - the bind screen of an unbound token: every control is named, each field's label is its
    buddy, the phone field has the focus, and Enter typed in it sends the code request (the
    service receives the typed phone number, signed);
  - the password screen of a bound token: the code label's name is the six digits without
    blanks and the right code (computed here with hmac/hashlib), the countdown's is "N 秒", every
    control is named; while the 校准 request waits 3 s for its answer, the countdown's name keeps
    changing and the bus answers at once (the window is not frozen), and the outcome is 校准成功;
  - the replace phone tab: Enter in its phone field sends the code request too;
  - each success shows as a banner in the window, no dialog: the bind screen's is left to close by
    itself (the one wait for its 4 s of real time), the others are clicked away (their 4 s on the
    face's clock are QtFaceTest's);
  - with a system tray (trayer): --hidden maps no window and docks the icon; the window a second
    start opens closes to the tray and the process stays.
Screenshots of each step go to --shots.

Run with Debian's /usr/bin/python3 (python3-pyatspi). Exit 77 (skipped) only when Xvfb cannot
start here. Every wait is bounded and polls the app or the service; none sleeps for a time to
pass.
"""
import argparse
import base64
import ctypes
import hashlib
import http.server
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SKIP, CheckFailed, check, write_ini  # noqa: E402
from zelclient import Shared, sign, step_count, token_code  # noqa: E402

SHARED = Shared(cipher_key="a11y-e2e-phone-cipher-key-32byte", cipher_iv="a11y-e2e-iv-16by",
                signing_prefix="a11y-e2e:", token_epoch=1262304000, store_id="515151")
BOUND_PHONE = "13812345678"
BOUND_SECRET = "482913"
TYPED_PHONE = "13900001111"
NEW_PHONE = "13700002222"
TIME_ANSWER_DELAY_S = 3.0


def decrypt_phone(segment):
    """The phone number in a /v2/Activation/ path segment: "$" -> "+", "-" -> "/", line breaks
    dropped, Base64, AES-256-CBC under the shared key and IV (openssl enc)."""
    text = segment.replace("%0D", "").replace("%0A", "").replace("\r", "").replace("\n", "")
    data = base64.b64decode(text.replace("$", "+").replace("-", "/"))
    key = SHARED.cipher_key.encode().ljust(32, b"\0")[:32]
    iv = SHARED.cipher_iv.encode().ljust(16, b"\0")[:16]
    out = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                         input=data, capture_output=True, check=True, timeout=10)
    return out.stdout.decode("utf-8")


class LoopbackService:
    """The service side on 127.0.0.1: the time (answered after TIME_ANSWER_DELAY_S), code
    requests (202, recorded with the decrypted phone and whether the signature holds), an empty
    store listing and a help page. Records every request."""

    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []  # (method, target)
        self.code_requests = []  # (phone, signature ok)
        self.time_pending = 0
        self.time_answered = 0
        self.time_arrived = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, kind="text/plain"):
                data = body.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                service.note("GET", self.path)
                if self.path == "/UtcNow/":
                    with service.lock:
                        service.time_pending += 1
                        service.time_arrived += 1
                        service.lock.notify_all()
                    # The slow service: the answer leaves TIME_ANSWER_DELAY_S after the request.
                    threading.Event().wait(TIME_ANSWER_DELAY_S)
                    now = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
                    try:
                        self.answer(200, now)
                    finally:
                        with service.lock:
                            service.time_pending -= 1
                            service.time_answered += 1
                            service.lock.notify_all()
                elif self.path.startswith("/lookup"):
                    self.answer(200, '{"resultCount":0,"results":[]}', "application/json")
                elif self.path == "/help/default.html":
                    self.answer(200, "<html><body>help</body></html>", "text/html")
                else:
                    self.answer(404, '{"ok":false,"error":"not found"}', "application/json")

            def do_PUT(self):
                service.note("PUT", self.path)
                prefix = "/v2/Activation/"
                if not self.path.startswith(prefix) or "," in self.path:
                    self.answer(404, '{"ok":false,"error":"not found"}', "application/json")
                    return
                url = "http://" + self.headers.get("Host", "") + self.path
                signed = self.headers.get("sign") == sign(url, self.headers.get("TimeStamp", ""),
                                                         SHARED)
                try:
                    phone = decrypt_phone(self.path[len(prefix):])
                except (subprocess.CalledProcessError, ValueError) as e:
                    phone = "<undecodable: %s>" % e
                with service.lock:
                    service.code_requests.append((phone, signed))
                    service.lock.notify_all()
                self.answer(202, '{"ok":true}', "application/json")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def note(self, method, target):
        with self.lock:
            self.requests.append((method, target))
            self.lock.notify_all()

    def wait_for(self, predicate, timeout):
        with self.lock:
            return self.lock.wait_for(predicate, timeout)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Desktop:
    """A private X display (Xvfb), session bus and accessibility bus. Raises Skip when Xvfb
    cannot start."""

    class Skip(Exception):
        pass

    def __init__(self, workdir):
        self.procs = []
        xvfb = shutil.which("Xvfb")
        if xvfb is None:
            raise Desktop.Skip("Xvfb is not installed (package xvfb)")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            [xvfb, "-displayfd", str(write), "-screen", "0", "800x700x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(write,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, "xvfb.log"), "w"))
        self.procs.append(self.xvfb)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read], [], [], 0.5)
            if ready:
                chunk = os.read(read, 64)
                if not chunk:
                    break
                number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.stop()
            log = open(os.path.join(workdir, "xvfb.log")).read().strip().splitlines()
            raise Desktop.Skip("Xvfb did not start: %s" % (log[-1] if log else "no output"))
        self.display = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env,
                               stderr=open(os.path.join(workdir, "dbus.log"), "w"))
        self.procs.append(bus)
        ready, _, _ = select.select([bus.stdout], [], [], 15)
        address = bus.stdout.readline().decode().strip() if ready else ""
        check(address != "", "a private session bus started", echo=False)
        self.bus_address = address
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env = env
        launcher = "/usr/libexec/at-spi-bus-launcher"
        check(os.path.exists(launcher), "at-spi2-core is installed", launcher, echo=False)
        self.procs.append(subprocess.Popen([launcher, "--launch-immediately"],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=env))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            # Asked without starting it: the launcher above is the one that runs.
            probe = subprocess.run(["dbus-send", "--session", "--print-reply",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                   env=env, capture_output=True, timeout=10)
            if probe.returncode == 0 and b"boolean true" in probe.stdout:
                break
            time.sleep(0.1)  # polling the launcher's start, bounded by the deadline
        else:
            raise CheckFailed("the accessibility bus did not start")
        # A light window manager, as a desktop has: focus, decorations, Alt+F4 closes.
        openbox = shutil.which("openbox")
        check(openbox is not None, "openbox is installed", echo=False)
        self.procs.append(subprocess.Popen([openbox, "--sm-disable"], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, env=env,
                                           stderr=open(os.path.join(workdir, "openbox.log"), "w")))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            # Ready once it manages the root window's focus (_NET_ACTIVE_WINDOW).
            probe = subprocess.run(["xdotool", "getactivewindow"], env=env, capture_output=True,
                                   timeout=10)
            if b"_NET_ACTIVE_WINDOW" not in probe.stderr:
                break
            time.sleep(0.1)  # polling the window manager's start, bounded by the deadline
        print("ok   Xvfb %s, openbox, session bus and accessibility bus" % self.display,
              flush=True)

    def screenshot(self, path):
        """The whole screen as a PNG (imagemagick's import); a note when it cannot be taken."""
        tool = shutil.which("import")
        if tool is None:
            print("note no screenshot %s: imagemagick's import is not installed" % path)
            return
        subprocess.run([tool, "-display", self.display, "-window", "root", path],
                       env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        print("shot %s" % path, flush=True)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def write_home(path, port, bound, offset=0, extra=None):
    os.makedirs(path, mode=0o700)
    values = {"service_host": "127.0.0.1:%d" % port, "store_host": "127.0.0.1:%d" % port,
              "credential_store": "file", "phone_cipher_key": SHARED.cipher_key,
              "phone_cipher_iv": SHARED.cipher_iv, "signing_prefix": SHARED.signing_prefix,
              "token_epoch": str(SHARED.token_epoch), "store_id": SHARED.store_id,
              "http_timeout_ms": "20000"}
    values.update(extra or {})
    write_ini(os.path.join(path, "settings.ini"), values)
    if bound:
        for name, text in (("preferences.json", '{"sn":"%s","time":%d}' % (BOUND_PHONE, offset)),
                           ("credentials.json", '{"secr":"%s"}' % BOUND_SECRET)):
            with open(os.path.join(path, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(path, name), 0o600)


class App:
    """One zeltoken-gui process on the desktop, and its accessible tree."""

    def __init__(self, gui, desktop, home, workdir, pyatspi, extra_env=None,
                 args=("--size=360x640",)):
        self.pyatspi = pyatspi
        runtime = tempfile.mkdtemp(dir=workdir)
        os.chmod(runtime, 0o700)
        env = dict(desktop.env, ZELTOKEN_HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8",
                   QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1", ZELTOKEN_LOG="stderr")
        for name in ("LC_ALL", "LC_MESSAGES", "ZELTOKEN_SETTINGS"):
            env.pop(name, None)
        env.update(extra_env or {})
        self.env = env
        self.gui = gui
        self.log = open(os.path.join(workdir, "gui-%d.log" % int(time.monotonic() * 1000)), "w")
        self.proc = subprocess.Popen([gui] + list(args), env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.root = None
        deadline = time.monotonic() + 30
        while self.root is None and time.monotonic() < deadline:
            check(self.proc.poll() is None, "zeltoken-gui is running", echo=False)
            desk = pyatspi.Registry.getDesktop(0)
            for i in range(desk.childCount):
                a = desk.getChildAtIndex(i)
                if a is not None and a.name == "zeltoken" and a.get_process_id() == self.proc.pid:
                    self.root = a
            if self.root is None:
                time.sleep(0.1)  # polling for the app to join the bus, bounded
        check(self.root is not None, "zeltoken-gui is on the accessibility bus")

    def nodes(self, showing_only=True):
        out = []

        def walk(acc):
            if acc is None:
                return
            try:
                state = acc.getState()
                if showing_only and acc is not self.root and \
                        not state.contains(self.pyatspi.STATE_SHOWING):
                    return
                out.append(acc)
                for i in range(acc.childCount):
                    walk(acc.getChildAtIndex(i))
            except Exception:  # a node that went away while walking
                pass
        walk(self.root)
        return out

    def find(self, role, name=None, pattern=None):
        for n in self.nodes():
            try:
                if n.getRoleName() != role:
                    continue
                if name is not None and n.name != name:
                    continue
                if pattern is not None and not re.fullmatch(pattern, n.name or ""):
                    continue
                return n
            except Exception:
                continue
        return None

    def wait_find(self, what, timeout, role, name=None, pattern=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            node = self.find(role, name, pattern)
            if node is not None:
                return node
            time.sleep(0.05)  # polling the app's tree, bounded
        raise CheckFailed("%s: no %s named %s within %d s" % (what, role, name or pattern,
                                                               timeout))

    def press(self, node):
        action = node.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("press", "click", "Press", "SetFocus") or i == 0:
                action.doAction(i)
                return
        raise CheckFailed("no action on %s" % node.name)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


CONTROL_ROLES = ("push button", "page tab", "text", "entry", "check box", "radio button",
                 "combo box", "spin button", "slider", "menu item", "toggle button")


def check_controls_named(app, expected, where):
    controls = []
    for n in app.nodes():
        try:
            if n.getRoleName() in CONTROL_ROLES:
                controls.append((n.getRoleName(), n.name or ""))
        except Exception:
            pass
    unnamed = [role for role, name in controls if not name.strip()]
    check(controls and not unnamed, "%s: every control has an accessible name" % where,
          "unnamed: %s; all: %s" % (unnamed, controls))
    names = {name for _, name in controls}
    missing = [name for name in expected if name not in names]
    check(not missing, "%s: controls named %s" % (where, ", ".join(expected)),
          "missing %s in %s" % (missing, controls))


def labelled_by(pyatspi, node):
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and \
                relation.getNTargets() > 0:
            return relation.getTarget(0)
    return None


def label_for(pyatspi, node):
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABEL_FOR and relation.getNTargets() > 0:
            return relation.getTarget(0)
    return None


def check_phone_form(app, desktop, service, label_texts, send_title, phone, where, shots,
                     banner_waits=False):
    """The buddies of the form's two fields, the phone field's focus, and Enter typed into the
    phone field as the code request the service receives. The success banner is left to close by
    itself when `banner_waits` (the one check that takes the banner's 4 s of real time), else
    clicked away."""
    pyatspi = app.pyatspi
    fields = {}
    for text in label_texts:
        label = app.wait_find(where, 10, "label", text)
        target = label_for(pyatspi, label)
        check(target is not None and target.getRoleName() in ("text", "entry"),
              "%s: the label %s is a field's buddy" % (where, text))
        check(target.name == text and labelled_by(pyatspi, target) is not None and
              labelled_by(pyatspi, target).name == text,
              "%s: that field is named %s and labelled by it" % (where, text),
              "name %r" % target.name)
        fields[text] = target
    phone_field = fields[label_texts[0]]
    # There is no window manager here to give the new window the input focus, as a desktop
    # does: xdotool does (through the X server). Within the window the phone field has it.
    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid",
                             str(app.proc.pid)], env=desktop.env, capture_output=True, text=True,
                            timeout=30).stdout.split()
    check(window, "%s: xdotool finds the window" % where)
    subprocess.run(["xdotool", "windowfocus", "--sync", window[-1]], env=desktop.env,
                   capture_output=True, timeout=30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and \
            not phone_field.getState().contains(pyatspi.STATE_FOCUSED):
        time.sleep(0.05)  # polling the field's state, bounded
    check(phone_field.getState().contains(pyatspi.STATE_FOCUSED),
          "%s: the phone field has the focus" % where)
    check(app.find("push button", send_title) is not None, "%s: button %s" % (where, send_title))

    before = len(service.code_requests)
    # As a person types: the keys go to the focused window (xdotool, through the X server).
    # The field may hold a number already (the replace screen shows the bound one): select it
    # all so that the typed number replaces it.
    subprocess.run(["xdotool", "key", "ctrl+a"], env=desktop.env, check=True,
                   capture_output=True, timeout=30)
    subprocess.run(["xdotool", "type", "--delay", "20", phone], env=desktop.env, check=True,
                   capture_output=True, timeout=30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and phone_field.queryText().getText(0, -1) != phone:
        time.sleep(0.05)  # polling the field's text, bounded
    check(phone_field.queryText().getText(0, -1) == phone,
          "%s: the typed phone number is in the field" % where,
          "%r" % phone_field.queryText().getText(0, -1))
    desktop.screenshot(os.path.join(shots, "%s-typed.png" % where))
    subprocess.run(["xdotool", "key", "Return"], env=desktop.env, check=True, capture_output=True,
                   timeout=30)
    got = service.wait_for(lambda: len(service.code_requests) > before, 15)
    check(got, "%s: Enter in the phone field sent the code request" % where)
    received, signed = service.code_requests[before]
    check(received == phone and signed,
          "%s: the service received the typed phone number, signed" % where,
          "got %r, signature %s" % (received, "ok" if signed else "wrong"))
    banner = app.wait_find(where, 15, "label", "发送成功")
    desktop.screenshot(os.path.join(shots, "%s-sent.png" % where))
    if banner_waits:
        banner_closes_by_itself(app, banner, where)
    else:
        banner_closes_on_click(app, desktop, banner, where)


def banner_closes_by_itself(app, label, where):
    """A success shows as a banner in the window, no dialog, and leaves within its 4 s with no
    click (polled, bounded)."""
    roles = ancestor_roles(label)
    check(not ({"dialog", "alert"} & set(roles)),
          "%s: the success is a banner in the window, not a dialog" % where, str(roles))
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and app.find("label", label.name) is not None:
        time.sleep(0.05)  # polling for the banner to leave, bounded
    check(app.find("label", label.name) is None, "%s: the banner closed by itself" % where)


def banner_closes_on_click(app, desktop, label, where):
    """A success banner in the window, no dialog, goes at a click on it, as a user's (xdotool);
    its 4 s on the face's clock are QtFaceTest's, the wait for them banner_closes_by_itself's."""
    check(not ({"dialog", "alert"} & set(ancestor_roles(label))),
          "%s: the success is a banner in the window, not a dialog" % where)
    box = label.queryComponent().getExtents(app.pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                    str(box.y + box.height // 2), "click", "1"], env=desktop.env,
                   check=True, capture_output=True, timeout=10)
    # Gone well before its own 4 s would have ended it (the click comes within a second of it).
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline and app.find("label", label.name) is not None:
        time.sleep(0.05)  # polling for the banner to leave, bounded
    check(app.find("label", label.name) is None, "%s: a click closed the banner" % where)


def ancestor_roles(node):
    roles = []
    node = node.parent
    while node is not None:
        roles.append(node.getRoleName())
        node = node.parent
    return roles


def countdown_of(app):
    node = app.find("label", pattern=r"\d{1,2} 秒")
    return node.name if node is not None else None


def bind_screen(gui, desktop, service, workdir, shots, pyatspi):
    home = os.path.join(workdir, "unbound")
    write_home(home, service.port, bound=False)
    app = App(gui, desktop, home, workdir, pyatspi)
    try:
        app.wait_find("bind screen", 15, "push button", "获取验证码")
        desktop.screenshot(os.path.join(shots, "bind-phone.png"))
        check_controls_named(app, ["获取验证码", "绑定"], "bind screen")
        check_phone_form(app, desktop, service, ["手机号码", "验证码"], "获取验证码", TYPED_PHONE,
                         "bind-screen", shots, banner_waits=True)
    finally:
        app.stop()


def password_screen(gui, desktop, service, workdir, shots, pyatspi):
    home = os.path.join(workdir, "bound")
    write_home(home, service.port, bound=True)
    app = App(gui, desktop, home, workdir, pyatspi)
    try:
        code = app.wait_find("password screen", 15, "label", pattern=r"\d{6}")
        seen_at = time.time()
        step = step_count(seen_at, SHARED.token_epoch)
        # The step may have turned between the read and the clock read here.
        right = {token_code(BOUND_PHONE, BOUND_SECRET, s) for s in (step - 1, step)}
        check(code.name in right, "password screen: the code label is named by the right six "
              "digits, no blanks (%s)" % code.name, "expected one of %s" % sorted(right))
        countdown = countdown_of(app)
        check(countdown is not None, "password screen: the countdown is named \"N 秒\" (%s)"
              % countdown)
        seconds = int(countdown.split()[0])
        left = 60 - int(seen_at - SHARED.token_epoch) % 60
        check(1 <= seconds <= 60 and min(abs(seconds - left), 60 - abs(seconds - left)) <= 2,
              "password screen: the countdown says the seconds left in the step",
              "%d against %d" % (seconds, left))
        check_controls_named(app, ["复制", "校准", "信息", "帮助", "动态密码", "更换手机"],
                             "password screen")
        desktop.screenshot(os.path.join(shots, "password.png"))

        # The start's own time check goes first; 校准 is pressed once the service is idle.
        check(service.wait_for(lambda: service.time_pending == 0, 20),
              "password screen: the start's time check has its answer")
        arrived = service.time_arrived
        calibrate = app.find("push button", "校准")
        app.press(calibrate)
        check(service.wait_for(lambda: service.time_arrived > arrived, 15),
              "password screen: 校准 asked the service for its time")
        countdown_label = app.find("label", pattern=r"\d{1,2} 秒")
        check(countdown_label is not None, "password screen: the countdown is on the bus")
        names = []
        slowest = 0.0
        disabled = False
        shot = False
        while True:
            with service.lock:
                pending = service.time_pending > 0
            if not pending:
                break
            # One call the app answers on its GUI thread (the label's place on the screen),
            # timed: a busy GUI thread answers late.
            started = time.monotonic()
            countdown_label.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            slowest = max(slowest, time.monotonic() - started)
            name = countdown_label.name
            state = calibrate.getState()
            disabled = disabled or not state.contains(pyatspi.STATE_SENSITIVE)
            if name is not None and (not names or names[-1] != name):
                names.append(name)
            if not shot and len(names) >= 2:
                desktop.screenshot(os.path.join(shots, "password-waiting.png"))
                shot = True
            service.wait_for(lambda: service.time_pending == 0, 0.1)
        check(len(names) >= 2, "password screen: the countdown kept changing while the "
              "service took 3 s to answer (%s)" % ", ".join(names))
        check(slowest < 1.0, "password screen: the app answered the bus within 1 s during the wait",
              "slowest read %.2f s" % slowest)
        check(disabled, "password screen: 校准 was disabled while its request waited")
        banner = app.wait_find("password screen", 15, "label", "校准成功")
        desktop.screenshot(os.path.join(shots, "password-calibrated.png"))
        banner_closes_on_click(app, desktop, banner, "password screen")
        check(calibrate.getState().contains(pyatspi.STATE_SENSITIVE),
              "password screen: 校准 is enabled again")

        # The replace phone tab: its phone field takes Enter as the bind screen's does.
        app.press(app.find("page tab", "更换手机"))
        app.wait_find("replace phone", 10, "label", "输入新的手机号码，获取验证码后重新绑定")
        check_controls_named(app, ["获取验证码", "绑定", "动态密码", "更换手机"], "replace phone")
        desktop.screenshot(os.path.join(shots, "replace-phone.png"))
        check_phone_form(app, desktop, service, ["手机号码", "验证码"], "获取验证码", NEW_PHONE,
                         "replace-phone", shots)
    finally:
        app.stop()


def screen_pixels(desktop, x, y, w, h):
    """The screen's pixels in a rectangle as (r, g, b) tuples (imagemagick's import, as PPM)."""
    out = subprocess.run(["import", "-display", desktop.display, "-window", "root", "-crop",
                          "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "ppm:-"],
                         env=desktop.env, capture_output=True, timeout=30, check=True).stdout
    # P6, width, height, maxval, then the bytes.
    fields = []
    at = 0
    while len(fields) < 4:
        while out[at:at + 1].isspace():
            at += 1
        start = at
        while not out[at:at + 1].isspace():
            at += 1
        fields.append(out[start:at])
    at += 1
    width, height = int(fields[1]), int(fields[2])
    data = out[at:at + width * height * 3]
    return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]


def luminance(rgb):
    def channel(c):
        c = c / 255.0
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def text_contrast(pixels):
    """The contrast ratio of a label's text against its background from its rendered pixels:
    the background is the commonest colour, the text the colour of the strongest glyph pixels
    (the 95th percentile of the differences, so that a stray pixel does not decide)."""
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    lb = luminance(background)
    ratios = sorted((max(lp, lb) + 0.05) / (min(lp, lb) + 0.05)
                    for lp in (luminance(p) for p in pixels if p != background))
    if not ratios:
        return None
    return ratios[int(len(ratios) * 0.95) if len(ratios) > 20 else -1]


def window_ids(desktop, pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                          "zeltoken"], env=desktop.env, capture_output=True, timeout=10)
    return out.stdout.split()


def desktop_face(gui, desktop, service, workdir, shots, pyatspi):
    """The desktop shape of the app: the next code read out in the last 10 s, a click on the
    code copies it with feedback, one instance, and no tray means closing ends the process. The
    clock is set through the binding's offset: the step is 10 s from its end at the start."""
    home = os.path.join(workdir, "desktop")
    now = time.time()
    offset = (50 - int(now - SHARED.token_epoch) % 60) % 60
    write_home(home, service.port, bound=True, offset=offset, extra={"tray": "true"})
    app = App(gui, desktop, home, workdir, pyatspi, args=())
    try:
        nxt = app.wait_find("desktop", 15, "label", pattern=r"下一个 \d{6}")
        seen = step_count(time.time(), SHARED.token_epoch, offset)
        right = {token_code(BOUND_PHONE, BOUND_SECRET, s + 1) for s in (seen - 1, seen)}
        check(nxt.name.split()[-1] in right, "desktop: the next code's name carries its digits "
              "(%s)" % nxt.name, "expected one of %s" % sorted(right))
        desktop.screenshot(os.path.join(shots, "desktop-next-code.png"))

        # A click on the code, as a user's, puts its digits on the clipboard and says so.
        code = app.wait_find("desktop", 15, "label", pattern=r"\d{6}")
        box = code.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        digits = code.name
        subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                        str(box.y + box.height // 2), "click", "1"], env=desktop.env,
                       check=True, capture_output=True, timeout=10)
        app.wait_find("desktop", 10, "label", "已复制")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env,
                              capture_output=True, timeout=10).stdout.decode().strip()
        check(clip == digits or clip in right,
              "desktop: a click on the code put its digits on the clipboard (%s)" % clip,
              "the code was %s" % digits)
        desktop.screenshot(os.path.join(shots, "desktop-copied.png"))

        # A second start raises the first window and leaves: one process, one window.
        second = subprocess.run([gui], env=app.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        check(second.returncode == 0, "desktop: a second start exits 0",
              "status %d" % second.returncode)
        check(app.proc.poll() is None, "desktop: the first app still runs")
        apps = [a for a in (pyatspi.Registry.getDesktop(0).getChildAtIndex(i) for i in
                            range(pyatspi.Registry.getDesktop(0).childCount))
                if a is not None and a.name == "zeltoken"]
        check(len(apps) == 1, "desktop: one zeltoken on the accessibility bus", str(len(apps)))
        check(len(window_ids(desktop, app.proc.pid)) == 1, "desktop: one window")

        # No tray on this desktop: closing the window (Alt+F4 to openbox) ends the process,
        # though tray = true.
        window = window_ids(desktop, app.proc.pid)[0].decode()
        subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "alt+F4"],
                       env=desktop.env, capture_output=True, timeout=10)
        try:
            app.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        check(app.proc.poll() is not None, "desktop: without a tray, closing the window ended "
              "the process")
    finally:
        app.stop()


def parent_of(desktop, window):
    """The parent of an X window (xwininfo -tree), None for the root's children's parent."""
    out = subprocess.run(["xwininfo", "-id", str(window), "-tree"], env=desktop.env,
                         capture_output=True, text=True, timeout=10).stdout
    match = re.search(r"Parent window id: (0x[0-9a-f]+)( \(the root window\))?", out)
    if match is None or match.group(2):
        return None
    return int(match.group(1), 16)


def windows_by_place(desktop, pid, tray_windows):
    """The process's mapped windows: (those inside the tray, the others)."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         env=desktop.env, capture_output=True, timeout=10).stdout.split()
    inside, outside = [], []
    for window in (int(w) for w in out):
        node, in_tray = window, False
        while node is not None and not in_tray:
            in_tray = node in tray_windows
            node = parent_of(desktop, node)
        (inside if in_tray else outside).append(window)
    return inside, outside


def describe_window(desktop, window):
    """A window's id, name and geometry, for a failure's message."""
    out = subprocess.run(["xwininfo", "-id", str(window)], env=desktop.env,
                         capture_output=True, text=True, timeout=10).stdout
    name = re.search(r'xwininfo: Window id: \S+ (.*)', out)
    size = re.search(r"-geometry (\S+)", out)
    return "%#x %s %s" % (window, name.group(1) if name else "?", size.group(1) if size else "?")


def tray_manager_owned(env):
    """Whether a system tray has claimed the screen's tray selection (_NET_SYSTEM_TRAY_S0): its
    window is mapped a moment before, and an app started in between sees no tray."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        return False
    try:
        atom = x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)
        return x11.XGetSelectionOwner(display, atom) != 0
    finally:
        x11.XCloseDisplay(display)


def tray_host(gui, desktop, service, workdir, shots, pyatspi):
    """With a system tray on the desktop (Debian's trayer, an XEmbed tray): --hidden starts
    with no window mapped and the icon in the tray; the window a second start opens is closed to
    the tray, and the process stays (tray = true)."""
    trayer = shutil.which("trayer")
    check(trayer is not None, "trayer is installed (a system tray)", echo=False)
    host = subprocess.Popen([trayer, "--edge", "top", "--align", "right", "--widthtype",
                             "pixel", "--width", "120", "--height", "24"], env=desktop.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(workdir, "trayer.log"), "w"))
    home = os.path.join(workdir, "tray")
    write_home(home, service.port, bound=True, extra={"tray": "true"})
    app = None
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--class", "trayer"],
                               env=desktop.env, capture_output=True, timeout=15).stdout.split()
        check(found, "tray: trayer's window is on the desktop")
        tray_windows = {int(w) for w in found}
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not tray_manager_owned(desktop.env):
            time.sleep(0.05)  # polling for trayer to claim the tray, bounded
        check(tray_manager_owned(desktop.env), "tray: trayer manages the system tray")
        app = App(gui, desktop, home, workdir, pyatspi, args=("--hidden",))
        deadline = time.monotonic() + 15
        inside, outside = [], []
        while time.monotonic() < deadline and not inside:
            inside, outside = windows_by_place(desktop, app.proc.pid, tray_windows)
            if not inside:
                time.sleep(0.1)  # polling for the icon to dock, bounded
        check(inside, "tray: --hidden put the icon in the tray",
              "mapped outside: %s; tray windows: %s" % (
                  [describe_window(desktop, w) for w in outside], sorted(tray_windows)))
        check(not outside, "tray: --hidden mapped no window", str(outside))
        desktop.screenshot(os.path.join(shots, "tray-hidden.png"))

        # A second start opens the window; closing it (Alt+F4 to openbox) keeps the process.
        second = subprocess.run([gui], env=app.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        check(second.returncode == 0, "tray: a second start exits 0",
              "status %d" % second.returncode)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not outside:
            inside, outside = windows_by_place(desktop, app.proc.pid, tray_windows)
            if not outside:
                time.sleep(0.1)  # polling for the window to map, bounded
        check(len(outside) == 1, "tray: the second start opened the window", str(outside))
        subprocess.run(["xdotool", "windowactivate", "--sync", str(outside[0]), "key", "alt+F4"],
                       env=desktop.env, capture_output=True, timeout=10)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and outside and app.proc.poll() is None:
            inside, outside = windows_by_place(desktop, app.proc.pid, tray_windows)
            if outside:
                time.sleep(0.1)  # polling for the window to unmap, bounded
        check(not outside, "tray: closing the window unmapped it")
        check(app.proc.poll() is None, "tray: with a tray, closing the window kept the process")
        check(inside, "tray: the icon is still in the tray")
        # Still serving: a third start opens the same process's window again.
        third = subprocess.run([gui], env=app.env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not outside:
            inside, outside = windows_by_place(desktop, app.proc.pid, tray_windows)
            if not outside:
                time.sleep(0.1)  # polling for the window to map, bounded
        check(third.returncode == 0 and len(outside) == 1,
              "tray: the process kept in the tray opens its window again")
    finally:
        if app is not None:
            app.stop()
        host.terminate()
        try:
            host.wait(timeout=5)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()


def dark_palette(gui, desktop, service, workdir, shots, pyatspi):
    """Under a dark palette (qt6ct's "darker") every label's text reads on its background:
    a contrast ratio of at least 4.5, from the label's pixels on the screen; the step is in its
    last 10 s, so the next code is among them."""
    scheme = "/usr/share/qt6ct/colors/darker.conf"
    if not os.path.exists(scheme):
        check(False, "qt6ct is installed (its darker scheme)", scheme)
    config = os.path.join(workdir, "dark-config")
    os.makedirs(os.path.join(config, "qt6ct"))
    with open(os.path.join(config, "qt6ct", "qt6ct.conf"), "w") as f:
        f.write("[Appearance]\ncolor_scheme_path=%s\ncustom_palette=true\nstyle=Fusion\n" % scheme)
    home = os.path.join(workdir, "dark")
    # In the last 10 s of the step: the next code shows, and the ring takes its warning colour.
    offset = (50 - int(time.time() - SHARED.token_epoch) % 60) % 60
    write_home(home, service.port, bound=True, offset=offset)
    app = App(gui, desktop, home, workdir, pyatspi, args=(),
              extra_env={"QT_QPA_PLATFORMTHEME": "qt6ct", "XDG_CONFIG_HOME": config})
    try:
        app.wait_find("dark", 15, "label", pattern=r"\d{6}")
        app.press(app.find("push button", "信息"))  # the phone number on its card too
        app.wait_find("dark", 10, "label", pattern=r"\d{11}")
        desktop.screenshot(os.path.join(shots, "dark.png"))
        checked = []
        for n in app.nodes():
            try:
                if n.getRoleName() != "label" or not n.name:
                    continue
                box = n.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if box.width < 4 or box.height < 4:
                    continue
                x, y, w, h = box.x, box.y, box.width, box.height
                if re.fullmatch(r"\d{1,2} 秒", n.name):
                    # The countdown's text sits inside its ring, which is decoration (not text):
                    # the middle of the circle holds the text alone.
                    x, y, w, h = x + w // 4, y + h * 3 // 10, w // 2, h * 2 // 5
                ratio = text_contrast(screen_pixels(desktop, x, y, w, h))
            except CheckFailed:
                raise
            except Exception:
                continue
            if ratio is not None:
                checked.append((n.name, ratio))
        check(len(checked) >= 4, "dark: the labels were read (%d)" % len(checked))
        low = [(name, round(r, 2)) for name, r in checked if r < 4.5]
        check(not low, "dark: every label's text has a contrast ratio of at least 4.5 "
              "(lowest %.2f)" % min(r for _, r in checked), str(low))
    finally:
        app.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gui", required=True)
    parser.add_argument("--shots", required=True, help="folder for the screenshots")
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="zel-a11y-")
    service = LoopbackService()
    desktop = None
    try:
        try:
            desktop = Desktop(workdir)
        except Desktop.Skip as e:
            print("SKIP: %s" % e, flush=True)
            return SKIP
        # The accessibility client reads the bus of this desktop: import it once they exist.
        os.environ["DISPLAY"] = desktop.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = desktop.bus_address
        import pyatspi
        bind_screen(args.gui, desktop, service, workdir, args.shots, pyatspi)
        password_screen(args.gui, desktop, service, workdir, args.shots, pyatspi)
        desktop_face(args.gui, desktop, service, workdir, args.shots, pyatspi)
        dark_palette(args.gui, desktop, service, workdir, args.shots, pyatspi)
        tray_host(args.gui, desktop, service, workdir, args.shots, pyatspi)
        print("PASS", flush=True)
        return 0
    except Exception as e:  # a failed check, or a node or tool that was not there
        print("FAIL: %s: %s" % (type(e).__name__, e), flush=True)
        for name in sorted(os.listdir(workdir)):
            if name.startswith("gui-"):
                print("--- %s" % name)
                print(open(os.path.join(workdir, name), errors="replace").read()[-4000:])
        return 1
    finally:
        if desktop is not None:
            desktop.stop()
        service.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
