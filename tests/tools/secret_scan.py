#!/usr/bin/env python3
"""Scans files for secrets: canary values that a test planted (in their raw, percent-encoded,
hex and Base64 forms) and any run of exactly 32 or 40 hex digits (the shape of a signature and of
an HMAC key). Prints one line per hit (file, line, what matched, never the value itself) and
exits 1 when there is any, 0 when there is none.

  secret_scan.py [--canary NAME=VALUE]... [--allow NAME=PATH]... [--exclude PATH]... PATH...
  secret_scan.py --self-test

PATH may be a folder (scanned recursively). --exclude skips a file or folder; --allow NAME=PATH
lets canary NAME appear in that one file (a verb whose output is the code). A canary of digits
only matches where no digit is next to it, so that a six-digit code is not found inside a
timestamp.
"""
import argparse
import base64
import os
import re
import sys
import tempfile
import urllib.parse

HEX_RUNS = (32, 40)


class Canary:
    def __init__(self, name, value):
        self.name = name
        self.value = value
        self.patterns = []  # (form, compiled regex)
        raw = value.encode("utf-8")
        forms = {"raw": raw}
        quoted = urllib.parse.quote(value, safe="").encode("ascii")
        if quoted != raw:
            forms["percent-encoded"] = quoted
        if len(raw) >= 4:
            forms["hex"] = raw.hex().encode("ascii")
            forms["HEX"] = raw.hex().upper().encode("ascii")
        if len(raw) >= 6:
            b64 = base64.b64encode(raw).rstrip(b"=")
            forms["base64"] = b64
            forms["base64-path-form"] = b64.replace(b"+", b"$").replace(b"/", b"-")
        for form, text in forms.items():
            escaped = re.escape(text)
            if text.isdigit():
                escaped = rb"(?<![0-9])" + escaped + rb"(?![0-9])"
            self.patterns.append((form, re.compile(escaped)))


HEX_PATTERNS = [("%d hex digits" % n,
                 re.compile(rb"(?<![0-9a-fA-F])[0-9a-fA-F]{%d}(?![0-9a-fA-F])" % n))
                for n in HEX_RUNS]


def files_under(paths, excludes):
    excluded = {os.path.realpath(e) for e in excludes}
    for path in paths:
        if os.path.realpath(path) in excluded:
            continue
        if os.path.isdir(path):
            for root, dirs, names in os.walk(path):
                dirs[:] = sorted(d for d in dirs
                                 if os.path.realpath(os.path.join(root, d)) not in excluded)
                for name in sorted(names):
                    full = os.path.join(root, name)
                    if os.path.realpath(full) not in excluded and os.path.isfile(full):
                        yield full
        elif os.path.isfile(path):
            yield path


def scan(paths, canaries, allows=(), excludes=(), hex_runs=True):
    """The hits as (file, line number, what) tuples."""
    allowed = {(name, os.path.realpath(path)) for name, path in allows}
    hits = []
    for path in files_under(paths, excludes):
        real = os.path.realpath(path)
        with open(path, "rb") as f:
            data = f.read()
        for number, line in enumerate(data.split(b"\n"), start=1):
            for canary in canaries:
                if (canary.name, real) in allowed:
                    continue
                for form, pattern in canary.patterns:
                    if pattern.search(line):
                        hits.append((path, number, "%s (%s)" % (canary.name, form)))
            if hex_runs:
                for what, pattern in HEX_PATTERNS:
                    if pattern.search(line):
                        hits.append((path, number, what))
    return hits


def report(hits, out=sys.stdout):
    for path, number, what in hits:
        print("secret found: %s:%d: %s" % (path, number, what), file=out)


def self_test():
    """The scanner finds what is planted and nothing in clean text."""
    failures = []

    def expect(what, condition):
        if not condition:
            failures.append(what)

    code = "482913"
    canaries = [Canary("verification code", code), Canary("signing prefix", "cnry-S1g:"),
                Canary("token seed", "sn=13800138000&secret_key=" + code)]
    clean_lines = [
        "2026-12-18 12:58:31.980 zeltoken[28523] 200",
        "2026-12-18 12:58:32.008 zeltoken[28524] servertime:2026-12-18 12:58:31",
        "activation of 138****8000 refused: wrong activation code (failure 1)",
        "kept aside as preferences.json.corrupt-1797598482913",  # the digits inside a longer run
        "md5 of 31 hex: 0123456789abcdef0123456789abcde",
    ]
    with tempfile.TemporaryDirectory(prefix="secret-scan-") as folder:
        def write(name, lines):
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            return path

        clean = write("clean/zeltoken.stderr", clean_lines)
        expect("clean text has no hit", scan([os.path.dirname(clean)], canaries) == [])

        planted = {
            "raw code": "2026-12-18 12:58:32 zeltoken[1] code is 482913 now",
            "code at the line end": "statusCode=200&Values=482913",
            "percent-encoded seed": "url=" + urllib.parse.quote("sn=13800138000&secret_key=482913", safe=""),
            "hex prefix": "key " + "cnry-S1g:".encode().hex(),
            "base64 seed": "b64 " + base64.b64encode(b"sn=13800138000&secret_key=482913").decode(),
            "signature": "sign=9e107d9d372bb6826bd81d3542a419d6",
            "HMAC key": "key=2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
        }
        for what, line in planted.items():
            path = write("planted/%s.log" % what.replace(" ", "-"), clean_lines[:2] + [line])
            hits = scan([path], canaries)
            expect("%s is found on its line" % what,
                   len(hits) >= 1 and all(number == 3 for _, number, _ in hits))
        # The command line fails on a planted log and passes on a clean one.
        log = write("cli/zelserver.stderr", clean_lines + ["refused: " + code])
        expect("the command line fails on a planted log",
               main(["--canary", "code=" + code, log], out=open(os.devnull, "w")) == 1)
        expect("the command line passes a clean log",
               main(["--canary", "code=" + code, clean], out=open(os.devnull, "w")) == 0)
        expect("an allowed file passes",
               main(["--canary", "code=" + code, "--allow", "code=" + log, log],
                    out=open(os.devnull, "w")) == 0)
        expect("an excluded folder is skipped",
               main(["--canary", "code=" + code, "--exclude", os.path.join(folder, "planted"),
                     "--exclude", os.path.join(folder, "cli"), folder],
                    out=open(os.devnull, "w")) == 0)
    for failure in failures:
        print("FAIL: %s" % failure)
    if not failures:
        print("secret scanner self-test passed")
    return 1 if failures else 0


def main(argv=None, out=sys.stdout):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--canary", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--allow", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("--exclude", action="append", default=[], metavar="PATH")
    parser.add_argument("--no-hex-runs", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    if args.self_test:
        return self_test()
    canaries = [Canary(*c.split("=", 1)) for c in args.canary]
    allows = [tuple(a.split("=", 1)) for a in args.allow]
    hits = scan(args.paths, canaries, allows, args.exclude, not args.no_hex_runs)
    report(hits, out)
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
