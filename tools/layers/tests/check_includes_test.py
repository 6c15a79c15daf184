#!/usr/bin/env python3
"""The include check's rules on a small tree of its own: a library with two
concern folders built into it (FOLDERS) around a hub header, on a base
library. Each case changes one file of the tree and names what the check
must say, or that it passes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'check_includes.py')

TABLE = """base:
lib/low: base | lib
lib/high: lib/low | lib
lib: lib/high base
"""

TREE = {
    'base/CMakeLists.txt': 'talvenrik_library(NAME t_base)\n',
    'base/b.h': '#pragma once\n',
    'lib/CMakeLists.txt': 'talvenrik_library(NAME t_lib FOLDERS lib/low lib/high DEPS t_base)\n',
    'lib/hub.h': '#include "lib/high/h.h"\n',
    'lib/low/l.h': '#include "base/b.h"\n',
    'lib/low/l.cpp': '#include "lib/hub.h"\n',
    'lib/high/h.h': '#include "lib/low/l.h"\n',
    'lib/high/tests/h_test.cpp': '#include "lib/hub.h"\n#include "lib/high/h.h"\n',
}

CASES = [
    ('the tree as it stands', {}, None),
    ('a concern header including the hub', {'lib/low/l.h': '#include "lib/hub.h"\n'},
     'lib/low/l.h:1: includes "lib/hub.h": lib/low may not include lib'),
    ('a concern source including a concern above it', {'lib/low/l.cpp': '#include "lib/high/h.h"\n'},
     'lib/low/l.cpp:1: includes "lib/high/h.h": lib/low may not include lib/high'),
    ('a library whose concern folder includes a library its DEPS lack',
     {'lib/CMakeLists.txt': 'talvenrik_library(NAME t_lib FOLDERS lib/low lib/high)\n'},
     'lib/CMakeLists.txt: t_lib DEPS lacks t_base, which its code includes'),
    ('FOLDERS naming a folder the table does not list',
     {'lib/CMakeLists.txt': 'talvenrik_library(NAME t_lib FOLDERS lib/low lib/high lib/other DEPS t_base)\n'},
     'lib/CMakeLists.txt: FOLDERS names lib/other, which layers.txt does not list'),
    ('a folder that two libraries build', {'base/CMakeLists.txt': 'talvenrik_library(NAME t_base FOLDERS lib/low)\n'},
     'FOLDERS names lib/low, which another library builds'),
]


class CheckIncludesRules(unittest.TestCase):

    def run_check(self, changes):
        root = tempfile.mkdtemp(prefix='talvenrik-layers-')
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, 'tools', 'layers'))
        shutil.copy(CHECK, os.path.join(root, 'tools', 'layers', 'check_includes.py'))
        with open(os.path.join(root, 'tools', 'layers', 'layers.txt'), 'w', encoding='utf-8') as table:
            table.write(TABLE)
        for path, text in {**TREE, **changes}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), 'w', encoding='utf-8') as out:
                out.write(text)
        return subprocess.run([sys.executable, os.path.join(root, 'tools', 'layers', 'check_includes.py'), root],
                              capture_output=True, text=True, check=False)

    def test_rules(self):
        for name, changes, said in CASES:
            with self.subTest(name):
                result = self.run_check(changes)
                output = result.stdout + result.stderr
                if said is None:
                    self.assertEqual(result.returncode, 0, output)
                else:
                    self.assertNotEqual(result.returncode, 0, output)
                    self.assertIn(said, output)


if __name__ == '__main__':
    unittest.main()
