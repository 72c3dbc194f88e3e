"""Reads the desktop app through the accessibility bus, as a screen reader does: the label
named 下一个密码 (lblNextPass) must not be showing while the countdown reads 11" and must be
showing at 10". Run by scripts/a11y-next-code.sh; prints RESULT PASS or RESULT FAIL."""
import sys
import time, pyatspi
def walk(acc, out):
    try:
        out.append(acc)
        for i in range(acc.childCount):
            walk(acc.getChildAtIndex(i), out)
    except Exception:
        pass
def find_app():
    for _ in range(100):
        d = pyatspi.Registry.getDesktop(0)
        for i in range(d.childCount):
            a = d.getChildAtIndex(i)
            if a is not None and a.name == "zeltoken":
                return a
        time.sleep(0.2)
app = find_app()
seen = {}
deadline = time.time() + 70
while time.time() < deadline and not (11 in seen and 10 in seen):
    nodes = []
    walk(app, nodes)
    left = None; nxt = None
    for n in nodes:
        try:
            name = n.name or ""
            if n.getRoleName() == "label" and name.endswith('"') and name[:-1].isdigit():
                left = int(name[:-1])
            if name == "下一个密码":
                nxt = n.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:
            pass
    if left in (11, 10) and left not in seen:
        seen[left] = bool(nxt)
        print("left=%d next_shown=%s" % (left, seen[left]), flush=True)
    time.sleep(0.2)
print("RESULT", "PASS" if seen.get(11) is False and seen.get(10) is True else "FAIL", seen)
sys.exit(0 if seen.get(11) is False and seen.get(10) is True else 1)
