#!/usr/bin/env python3
"""Records the raw output of real full-screen programs for the parser tests.

Each session runs a program in an 80x24 pseudo-terminal with
TERM=xterm-256color, types keys with small pauses, and saves every byte the
program wrote. A session may also save a cut: the bytes up to a chosen point
(for example just before vi quits and leaves the alternate screen).

    tools/record_fixture.py [OUTPUT_DIR]

OUTPUT_DIR defaults to terminal/parser/tests/data. The programs read a
40-line file written into a scratch directory, with a clean environment and
no user configuration, so recordings repeat closely from machine to machine.
"""

import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time

ROWS, COLUMNS = 24, 80
FILE_NAME = "lines.txt"


def write_text_file(directory):
    path = os.path.join(directory, FILE_NAME)
    with open(path, "w") as f:
        for i in range(1, 41):
            f.write(f"line {i:02d} of the fixture file\n")
    return path


def drain(fd, buffer, seconds):
    """Reads whatever the program writes for `seconds`; False once it closed."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return True
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return True
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        buffer.extend(chunk)


def record(argv, steps, workdir, env):
    """Runs argv; steps are ("keys", bytes, pause) or ("cut", name)."""
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        os.chdir(workdir)
        os.execvpe(argv[0], argv, env)
    # The child may not have set the size before its first output; set it here too.
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    output = bytearray()
    cuts = {}
    alive = drain(fd, output, 1.0)
    for step in steps:
        if step[0] == "cut":
            cuts[step[1]] = bytes(output)
            continue
        _, keys, pause = step
        if alive:
            os.write(fd, keys)
            alive = drain(fd, output, pause)
    if alive:
        drain(fd, output, 2.0)
    os.close(fd)
    os.waitpid(pid, 0)
    return bytes(output), cuts


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "terminal/parser/tests/data")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as workdir:
        write_text_file(workdir)
        env = {
            "TERM": "xterm-256color",
            "HOME": workdir,
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "LESSHISTFILE": "-",
        }
        sessions = [
            # vi: open, move down 30 lines (the view scrolls), show the file
            # status with Ctrl-G, then quit.
            (["vim", "-u", "NONE", "-i", "NONE", "-N", FILE_NAME],
             [("cut", "vi_open.bin"), ("keys", b"30j", 0.8), ("keys", b"\x07", 0.8),
              ("cut", "vi_scroll.bin"), ("keys", b":q\r", 1.0)],
             "vi_quit.bin"),
            # less: page forward once (to the end), then quit.
            (["less", FILE_NAME],
             [("cut", "less_open.bin"), ("keys", b" ", 0.8), ("cut", "less_page.bin"),
              ("keys", b"q", 1.0)],
             "less_quit.bin"),
        ]
        for argv, steps, whole_name in sessions:
            whole, cuts = record(argv, steps, workdir, env)
            for name, data in list(cuts.items()) + [(whole_name, whole)]:
                with open(os.path.join(out_dir, name), "wb") as f:
                    f.write(data)
                print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
