#!/usr/bin/env python3
"""code-path.py ZELTOKEN > cli/code-path.txt: the functions one `zeltoken code` runs (file
store, a bound home), as the section names they have in the objects (-ffunction-sections), for the
link to place them together at the start of the text (cli/CMakeLists.txt). Run under callgrind
(valgrind); rerun when the code path changes, on a release build (bench/start-bench.sh shows the
effect). A name that no longer exists is ignored by the link.
"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    zeltoken = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as home:
        for name, text in (("settings.ini", "credential_store = file\n"),
                           ("preferences.json",
                            '{"sn":"13800138000","time":0,"secr_store":"file"}\n'),
                           ("credentials.json", '{"secr":"482913"}\n')):
            path = os.path.join(home, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)
            # As a home written by an earlier run: the preferences are parsed once.
            os.utime(path, (1, 1))
        out = os.path.join(home, "callgrind.out")
        env = dict(os.environ, ZELTOKEN_HOME=home)
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no",
                        "--callgrind-out-file=" + out, zeltoken, "code"],
                       env=env, check=True, capture_output=True)
        report = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out],
                                check=True, capture_output=True, text=True).stdout
    row = re.compile(r"^\s*[\d,]+ \([\s\d.]+%\)\s+\S*?:(\S+) \[(.*)\]$")
    names = []
    for line in report.splitlines():
        match = row.match(line)
        # Functions already placed in the code path's own section show no object ("???").
        if not match or match.group(2) not in (zeltoken, "???") or match.group(1).startswith("0x"):
            continue
        # callgrind tells recursions apart as NAME'2; a constructor or destructor runs under its
        # C1/D1 name, which GCC emits as an alias in the C2/D2 function's section.
        name = match.group(1).split("'")[0]
        for variant in (name, re.sub(r"C1([EI])", r"C2\1", name),
                        re.sub(r"D[01]([EI])", r"D2\1", name)):
            if variant not in names:
                names.append(variant)
    print("# The functions `zeltoken code` runs, as their sections are named; made by")
    print("# bench/code-path.py on a release build. One name a line.")
    for name in names:
        print(name)


if __name__ == "__main__":
    main()
