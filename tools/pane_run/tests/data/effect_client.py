#!/usr/bin/env python3
"""A program that speaks OSC 72 to its terminal, for pane-run's tests.

effect_client.py OUT_FILE COMMAND...

Each COMMAND is the text after "72;" (Python escapes allowed). With the
terminal in raw mode the program writes ESC ] 72 ; COMMAND ESC \\, then asks
for the terminal's status (CSI 5 n) and reads up to its answer, so whatever
came before the answer is the command's own reply. One line per command goes
to OUT_FILE: the reply's repr, or "-" for none.
"""

import os
import select
import sys
import termios
import tty


def read_until_status():
    got = b""
    while not got.endswith(b"\x1b[0n"):
        ready, _, _ = select.select([0], [], [], 5.0)
        if not ready:
            return got + b"<timeout>"
        got += os.read(0, 65536)
    return got[:-4]


def main():
    out_path = sys.argv[1]
    old = termios.tcgetattr(0)
    tty.setraw(0)
    lines = []
    try:
        for command in sys.argv[2:]:
            text = command.encode().decode("unicode_escape").encode("latin-1")
            os.write(1, b"\x1b]72;" + text + b"\x1b\\" + b"\x1b[5n")
            reply = read_until_status()
            lines.append(repr(reply) if reply else "-")
    finally:
        termios.tcsetattr(0, termios.TCSADRAIN, old)
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


main()
