#!/usr/bin/env python3
"""The tree's two gates, tried on small trees made for each case: scripts/check-layers.py
(an include that climbs a layer) and scripts/check-format.sh (a file clang-format 14 would
change). Each gate must fail on the fault it stops, name the file, and pass on the tree without
it; and the real tree's includes must all point down.

  check_gates_test.py [Layers|Format|RealTree ...]   (unittest's own arguments)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
LAYERS = os.path.join(REPO, "scripts", "check-layers.py")
FORMAT = os.path.join(REPO, "scripts", "check-format.sh")


def make_tree(files):
    root = tempfile.mkdtemp(prefix="zel-gates-")
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


def run(*argv):
    p = subprocess.run(list(argv), capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


# Each row: a tree, and the "file:line" of every include the checker must report (none: the
# tree passes). Every tree has a header in each folder it includes from.
BASE = {
    "platform/Clock.h": "#pragma once\n",
    "wire/HOTP.h": '#pragma once\n#include "platform/Clock.h"\n',
    "core/TokenStore.h": '#pragma once\n#include "wire/HOTP.h"\n',
    "service/MavTools.h": '#pragma once\n#include "core/TokenStore.h"\n',
    "ui/View.h": "#pragma once\n",
    "screens/Forms.h": '#pragma once\n#include "ui/View.h"\n#include "service/MavTools.h"\n',
    "app/MainStoryboard.h": '#pragma once\n#include "screens/Forms.h"\n',
    "qt/QtForms.h": '#pragma once\n#include "app/MainStoryboard.h"\n',
    "term/Terminal.h": '#pragma once\n#include "ui/View.h"\n',
    "cli/Cli.h":
        '#pragma once\n#include "term/Terminal.h"\n#include "app/MainStoryboard.h"\n'
        '#include "service/MavTools.h"\n',
    "server/http/Router.h": '#pragma once\n#include "wire/HOTP.h"\n#include "../ServerCore.h"\n',
    "server/store/Store.h":
        '#pragma once\n#include "platform/Clock.h"\n#include "../threads/Pool.h"\n',
    "server/threads/Pool.h": "#pragma once\n",
    "server/sms/Gateway.h": '#pragma once\n#include "server/threads/Pool.h"\n',
    "server/ServerCore.h":
        '#pragma once\n#include "store/Store.h"\n#include "server/sms/Gateway.h"\n',
    "server/main.cpp": '#include "server/http/Router.h"\n#include "server/ServerCore.h"\n',
    "pam/Module.cpp": '#include "platform/Clock.h"\n',
    "tests/core/TokenStoreTest.cpp": '#include "qt/QtForms.h"\n#include "server/store/Store.h"\n',
}

LAYER_CASES = [
    ("every include points down", {}, []),
    ("the core includes a screen", {"core/Code.cpp": '#include "x"\n#include "screens/Forms.h"\n'},
     ["core/Code.cpp:2"]),
    ("the wire includes the core, by a path from its folder",
     {"wire/Sign.cpp": '#include "../core/TokenStore.h"\n'}, ["wire/Sign.cpp:1"]),
    ("a header beside the file is its own layer", {"wire/Sign.cpp": '#include "HOTP.h"\n'}, []),
    ("a climb to a header that is not there yet", {"ui/Alert.h": '#include "app/Gen.h"\n'},
     ["ui/Alert.h:1"]),
    ("a generated header of no folder", {"qt/Form.cpp": '#include "ui_Form.h"\n'}, []),
    ("spaces inside the include line", {"service/S.cpp": '  #  include   "app/MainStoryboard.h"\n'},
     ["service/S.cpp:1"]),
    ("an angle include is not the tree's", {"core/C.cpp": "#include <app/MainStoryboard.h>\n"}, []),
    ("the desktop face includes the command line", {"qt/Gui.cpp": '#include "cli/Cli.h"\n'},
     ["qt/Gui.cpp:1"]),
    ("the command line includes the desktop face", {"cli/Clip.cpp": '#include "qt/QtForms.h"\n'},
     ["cli/Clip.cpp:1"]),
    ("the command line includes a screen", {"cli/Send.cpp": '#include "screens/Forms.h"\n'},
     ["cli/Send.cpp:1"]),
    ("the terminal face includes the command line", {"term/T.cpp": '#include "cli/Cli.h"\n'}, []),
    ("the service includes the core", {"server/Core.cpp": '#include "core/TokenStore.h"\n'},
     ["server/Core.cpp:1"]),
    ("the service includes a screen", {"server/sms/Gw.cpp": '#include "screens/Forms.h"\n'},
     ["server/sms/Gw.cpp:1"]),
    ("a store includes the engine", {"server/store/Pg.cpp": '#include "server/http/Router.h"\n'},
     ["server/store/Pg.cpp:1"]),
    ("a store includes the rules, by a path from its folder",
     {"server/store/Pg.cpp": '#include "../ServerCore.h"\n'}, ["server/store/Pg.cpp:1"]),
    ("a store includes a gateway, its room's neighbour",
     {"server/store/Pg.cpp": '#include "server/sms/Gateway.h"\n'}, ["server/store/Pg.cpp:1"]),
    ("the thread helpers include a store",
     {"server/threads/W.cpp": '#include "server/store/Store.h"\n'}, ["server/threads/W.cpp:1"]),
    ("the rules include the engine", {"server/Policy.cpp": '#include "http/Router.h"\n'},
     ["server/Policy.cpp:1"]),
    ("the engine includes the rules and a store",
     {"server/http/H.cpp": '#include "server/ServerCore.h"\n#include "server/store/Store.h"\n'},
     []),
    ("a room the table does not place", {"server/tls/T.cpp": '#include "platform/Clock.h"\n'},
     ["server/tls/"]),
    ("the login module includes the wire", {"pam/Wire.cpp": '#include "wire/HOTP.h"\n'},
     ["pam/Wire.cpp:1"]),
    ("the login module includes the service", {"pam/S.cpp": '#include "server/store/Store.h"\n'},
     ["pam/S.cpp:1"]),
    ("the token includes the service", {"service/Srv.cpp": '#include "server/http/Router.h"\n'},
     ["service/Srv.cpp:1"]),
    ("the product includes a test fake", {"platform/P.cpp": '#include "tests/support/Fake.h"\n'},
     ["platform/P.cpp:1"]),
    ("a folder the table does not place", {"radius/R.cpp": '#include "platform/Clock.h"\n'},
     ["radius/"]),
    ("build trees are not the tree's",
     {"build/dev/gen/wire/W.cpp": '#include "app/MainStoryboard.h"\n',
      "build-asan/core/C.cpp": '#include "qt/QtForms.h"\n',
      "mybuild/CMakeCache.txt": "", "mybuild/core/C.cpp": '#include "qt/QtForms.h"\n'}, []),
    ("two climbs in one file",
     {"core/Two.cpp": '#include "ui/View.h"\n\n#include "app/MainStoryboard.h"\n'},
     ["core/Two.cpp:1", "core/Two.cpp:3"]),
]


class Layers(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in LAYER_CASES:
            with self.subTest(name):
                root = make_tree({**BASE, **extra})
                try:
                    code, out = run(sys.executable, LAYERS, root)
                finally:
                    shutil.rmtree(root)
                reported = sorted(line.strip().split(": ")[0] for line in out.splitlines()
                                  if line.startswith("  "))
                self.assertEqual(reported, sorted(expected), out)
                self.assertEqual(code, 1 if expected else 0, out)

    def test_a_tree_that_is_a_git_checkout_is_read_from_git(self):
        # A climbing file that git ignores is not the tree's; an untracked one that it does not
        # ignore is, as it will be committed.
        root = make_tree({**BASE, ".gitignore": "/scratch/\n",
                          "scratch/core/X.cpp": '#include "qt/QtForms.h"\n',
                          "wire/New.cpp": '#include "ui/View.h"\n'})
        try:
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "platform", "wire/HOTP.h"], check=True)
            code, out = run(sys.executable, LAYERS, root)
        finally:
            shutil.rmtree(root)
        self.assertEqual(code, 1, out)
        self.assertIn("wire/New.cpp:1", out)
        self.assertNotIn("scratch", out)


WELL = "int add(int a, int b) {\n    return a + b;\n}\n"
BADLY = "int add(int a,int b){return a+b;}\n"


class Format(unittest.TestCase):
    def tree(self, files):
        with open(os.path.join(REPO, ".clang-format"), encoding="utf-8") as f:
            style = f.read()
        root = make_tree({".clang-format": style, **files})
        self.addCleanup(shutil.rmtree, root)
        return root

    def test_cases(self):
        cases = [
            ("every file formatted", {"core/A.cpp": WELL, "core/A.h": "#pragma once\n"}, []),
            ("one file misformatted", {"core/A.cpp": WELL, "wire/B.h": BADLY}, ["wire/B.h"]),
            ("every suffix is C++", {"a/x.cc": BADLY, "a/y.hpp": BADLY, "a/z.cxx": BADLY,
                                     "a/n.txt": BADLY}, ["a/x.cc", "a/y.hpp", "a/z.cxx"]),
            ("a build tree is not the tree's",
             {"build/dev/x.cpp": BADLY, "build-tsan/y.cpp": BADLY, "b/CMakeCache.txt": "",
              "b/z.cpp": BADLY, "fuzz/corpus/h/w.cpp": BADLY, "core/A.cpp": WELL}, []),
            ("the style is the tree's: four spaces, not two",
             {"s/t.cpp": WELL.replace("    ", "  ")}, ["s/t.cpp"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                root = self.tree(files)
                code, out = run(FORMAT, root)
                listed = sorted(line.strip() for line in out.splitlines()
                                if line.startswith("  ") and not line.startswith("  fix with"))
                self.assertEqual(listed, sorted(expected), out)
                self.assertEqual(code, 1 if expected else 0, out)

    def test_a_tree_that_is_a_git_checkout_is_read_from_git(self):
        # An ignored file is not the tree's; a new one git does not ignore is, and a tracked
        # file deleted from the work tree (the last in git's list) is not checked.
        root = self.tree({".gitignore": "/scratch/\n", "scratch/x.cpp": BADLY,
                          "core/New.cpp": BADLY, "core/Zgone.cpp": WELL, "core/A.cpp": WELL})
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "core/A.cpp", "core/Zgone.cpp"], check=True)
        os.remove(os.path.join(root, "core/Zgone.cpp"))
        code, out = run(FORMAT, root)
        self.assertEqual(code, 1, out)
        self.assertIn("  core/New.cpp\n", out)
        self.assertNotIn("scratch", out)
        self.assertNotIn("Zgone", out)

    def test_fix_formats_what_the_check_lists(self):
        root = self.tree({"core/A.cpp": BADLY, "core/B.cpp": WELL})
        code, out = run(FORMAT, "--fix", root)
        self.assertEqual(code, 0, out)
        with open(os.path.join(root, "core/A.cpp"), encoding="utf-8") as f:
            self.assertEqual(f.read(), WELL)
        code, out = run(FORMAT, root)
        self.assertEqual(code, 0, out)


class RealTree(unittest.TestCase):
    def test_every_include_points_down(self):
        code, out = run(sys.executable, LAYERS, REPO)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
