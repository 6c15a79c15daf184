#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers are the table in layers.txt beside this script. Every quoted
include of every .h and .cpp under the folders the table names must point to
the file's own folder or to one the table lets it include. A row's folders
after "|" are the exception: the folder's sources (.cpp) and tests may also
include those folders' own headers, and its tests whatever those folders may.
Code under a folder's tests/ may also include the libraries that folder's
TEST_DEPS name; only tests, and the benchmarks, may include what lies under a
tests/ folder.
For each folder built with talvenrik_library(), DEPS must name exactly the
libraries the library's own files include, and TEST_DEPS exactly those its
tests include besides the library itself. A folder a library's FOLDERS names
has its own line in the table and is held to it, but its code is built into
that library and counts as the library's.

Usage: check_includes.py [SOURCE_DIR]    (default: the tree holding this script)
"""

import os
import re
import sys

# Folders of programs that measure the product rather than ship in it: like
# tests, they may drive it with the tests' own harnesses.
HARNESS_FOLDERS = {'bench'}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY_CALL = re.compile(r'talvenrik_library\s*\((.*?)\)', re.S)
KEYWORDS = {'NAME', 'DEPS', 'TEST_DEPS', 'EXCLUDE', 'PCH', 'TEST_PCH', 'FOLDERS'}
SOURCE_SUFFIXES = ('.h', '.cpp')


def read_table(path):
    """(folder -> folders it may include directly, in the table's order;
    folder -> the folders after "|" whose own headers its sources and tests
    may include as well)."""
    table = {}
    upward = {}
    later = []
    with open(path, encoding='utf-8') as lines:
        for number, line in enumerate(lines, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            folder, sep, rest = line.partition(':')
            if not sep:
                sys.exit(f'{path}:{number}: expected "folder: folders it may include"')
            folder = folder.strip()
            below, _, above = rest.partition('|')
            for name in below.split():
                if name not in table:
                    sys.exit(f'{path}:{number}: {name} must be listed before {folder}')
            table[folder] = below.split()
            upward[folder] = above.split()
            later += [(number, name) for name in above.split()]
    for number, name in later:
        if name not in table:
            sys.exit(f'{path}:{number}: {name} is not listed')
    return table, upward


def closure(table):
    """folder -> every folder it may include, directly or through another."""
    allowed = {}
    for folder, below in table.items():  # lower layers come first
        reach = set(below)
        for name in below:
            reach |= allowed[name]
        allowed[folder] = reach
    return allowed


def owner(path, folders):
    """The table folder a repository path belongs to, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_test(path, folder):
    return '/tests/' in '/' + path[len(folder) + 1:]


def source_files(root, folders):
    for top in sorted({folder.split('/')[0] for folder in folders}):
        for directory, subdirectories, files in os.walk(os.path.join(root, top)):
            subdirectories[:] = sorted(d for d in subdirectories if d != 'node_modules')
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def includes(root, path):
    """(line number, text, repository path) of each quoted include that names
    a file of the tree."""
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as lines:
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            text = match.group(1)
            for candidate in (text, os.path.join(os.path.dirname(path), text)):
                candidate = os.path.normpath(candidate)
                if os.path.isfile(os.path.join(root, candidate)):
                    yield number, text, candidate
                    break


def read_libraries(root, folders):
    """folder -> {'NAME': [...], 'DEPS': [...], ...} for folders built with
    talvenrik_library()."""
    libraries = {}
    for folder in folders:
        path = os.path.join(root, folder, 'CMakeLists.txt')
        if not os.path.isfile(path):
            continue
        with open(path, encoding='utf-8') as text:
            match = LIBRARY_CALL.search(re.sub(r'#.*', '', text.read()))
        if not match:
            continue
        arguments = {keyword: [] for keyword in KEYWORDS}
        keyword = None
        for word in match.group(1).split():
            if word in KEYWORDS:
                keyword = word
            elif keyword:
                arguments[keyword].append(word)
        libraries[folder] = arguments
    return libraries


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', '..'))
    table, upward = read_table(os.path.join(here, 'layers.txt'))
    allowed = closure(table)
    libraries = read_libraries(root, table)
    target_of = {folder: library['NAME'][0] for folder, library in libraries.items()}
    folder_of = {target: folder for folder, target in target_of.items()}

    # The folders a library's FOLDERS names: built into that library, each
    # held to its own line of the table.
    home_of = {}
    for folder, library in libraries.items():
        for member in library['FOLDERS']:
            if member not in table:
                sys.exit(f'{folder}/CMakeLists.txt: FOLDERS names {member}, which layers.txt does not list')
            if member in libraries or member in home_of:
                sys.exit(f'{folder}/CMakeLists.txt: FOLDERS names {member}, which another library builds')
            home_of[member] = folder

    def home(folder):
        """The folder of the library a table folder's code is built into."""
        return home_of.get(folder, folder)

    def test_deps(folder):
        """The table folders whose libraries the folder's TEST_DEPS name."""
        names = libraries.get(folder, {}).get('TEST_DEPS', [])
        granted = {folder_of[name] for name in names if name in folder_of}
        return {member for member in table if home(member) in granted}

    failures = []
    used = {}  # (folder, is test) -> folders its library or tests include
    for path in source_files(root, table):
        folder = owner(path, table)
        test = is_test(path, folder)
        home_folder = home(folder)
        library = libraries.get(home_folder)
        excluded = library and os.path.basename(path) in library['EXCLUDE'] and \
            os.path.dirname(path) == home_folder
        permitted = allowed[folder] | {folder} | (test_deps(home_folder) if test else set())
        # Sources and tests may also include the own headers of the folders
        # after "|" (a class's header above the folders that implement it);
        # tests, which drive the whole class, whatever those may include.
        if test or path.endswith('.cpp'):
            for name in upward[folder]:
                permitted |= {name} | (allowed[name] if test else set())
        for number, text, header in includes(root, path):
            target = owner(header, table)
            if target is None:
                continue
            if target not in permitted:
                failures.append(f'{path}:{number}: includes "{text}": {folder} may not include {target}')
            elif not test and folder not in HARNESS_FOLDERS and is_test(header, target):
                failures.append(f'{path}:{number}: includes "{text}": only tests may include test support')
            if library and not excluded and home(target) != home_folder:
                used.setdefault((home_folder, test), set()).add(home(target))

    for folder, library in libraries.items():
        name = target_of[folder]
        for test, keyword in ((False, 'DEPS'), (True, 'TEST_DEPS')):
            named = {folder_of[dep] for dep in library[keyword] if dep in folder_of}
            wanted = used.get((folder, test), set())
            if test:
                wanted = wanted - {folder}
            for missing in sorted(wanted - named):
                failures.append(f'{folder}/CMakeLists.txt: {name} {keyword} lacks {target_of[missing]}, '
                                f'which its {"tests include" if test else "code includes"}')
            for extra in sorted(named - wanted):
                failures.append(f'{folder}/CMakeLists.txt: {name} {keyword} names {target_of[extra]}, '
                                f'which its {"tests do" if test else "code does"} not include')

    for failure in failures:
        print(failure)
    if failures:
        print(f'{len(failures)} include(s) against the layers in tools/layers/layers.txt')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
