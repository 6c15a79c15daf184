"""The programs of the panes: they play the generated output, and in a
take-over round ask the battery of questions after the hop."""

import os
import random
import re
import signal
import time

from .generation import PRIVATE_MODES_BATTERY


# ---------------------------------------------------------------- the player

def play(path, mode, argument, limit):
    """A pane's program: writes the generated output the way MODE says, for
    at most LIMIT seconds (a pane the host stops reading ends all the same)."""
    signal.alarm(max(1, int(limit)))
    with open(path, "rb") as source:
        data = source.read()

    def write_all(chunk):
        view = memoryview(chunk)
        while view:
            written = os.write(1, view)
            view = view[written:]

    if mode == "burst":
        write_all(data)
    elif mode == "loop":
        for _ in range(max(1, int(argument))):
            write_all(data)
    elif mode == "paced":
        rng = random.Random(argument)
        at = 0
        while at < len(data):
            size = rng.choice((1, 7, 64, 512, 4096, 32768))
            write_all(data[at:at + size])
            at += size
            if rng.random() < 0.2:
                time.sleep(rng.choice((0.001, 0.01, 0.05)))
    elif mode == "linger":
        # Writes, then reads what the terminal answers for a while.
        write_all(data)
        os.set_blocking(0, False)
        until = time.monotonic() + int(argument) / 1000
        while time.monotonic() < until:
            try:
                os.read(0, 65536)
            except (BlockingIOError, OSError):
                pass
            time.sleep(0.01)
    return 0


# Where a pane's program of a take-over round learns which host it runs
# under: each host's environment names its side, and its panes inherit it.
SIDE_NAME = "FUZZ_LIVE_SIDE"
# What a take-over round's program writes after its hostile output, so that
# the pane rests on the ground state a take-over can record and the marker
# after it shows: ST ends a string, CAN any sequence, ESC ETX graph mode
# (ESC stays open outside it, for the CAN after it), ESC < the VT52 mode,
# CSI 4 i the printer controller mode that would swallow the marker; then
# an OSC 52 write to no selection there is ("x") ends a write that a piece
# ending in "!" left waiting for the rest, writing nothing; last a graphics
# command that gives a size (s=0) ends an image whose chunks said more would
# follow (m=1). A take-over can carry neither. The graphics command
# transmits nothing and, without an id, is not answered.
GROUND = b"\x1b\\\x18\x1b\x03\x18\x1b<\x1b[4i\x1b]52;x;\x1b\\\x1b_Gs=0;\x1b\\"
# The questions a pane's program asks after the hop, and its twin at the
# same time: every mode's state (DECRQM), the cursor, the margins and the
# rendition (DECRQSS); the device attributes last, whose answer ends it.
ANSI_MODES = [2, 4, 12, 20]


def battery():
    return (b"".join(b"\x1b[%d$p" % m for m in ANSI_MODES) +
            b"".join(b"\x1b[?%d$p" % m for m in sorted(set(PRIVATE_MODES_BATTERY))) +
            b"\x1b[6n\x1b[?6n\x1bP$qr\x1b\\\x1bP$qm\x1b\\\x1b[c")


BATTERY_END = re.compile(rb"(?:\x1b\[|\x9b)\?[0-9;]*c")
# How long a program waits for its battery's answers, and for the hop.
BATTERY_SECONDS = 20
HOP_WAIT_SECONDS = 600


# The cursor home, the screen erased, the history erased.
CLEAN_START = b"\x1b[H\x1b[2J\x1b[3J"


def hop_play(path, marker, go):
    """A pane's program in a take-over round: in raw mode (its terminal's
    answers never echo), writes the hostile output of PATH, the ground and
    MARKER as the pane's title; once GO exists (after the hop), forgets the
    answers it was sent so far, asks the battery and keeps what comes back,
    up to the device attributes' answer, in PATH.answers-SIDE (hex); then
    rests until it is ended."""
    import termios
    import tty
    tty.setraw(0)
    with open(path, "rb") as source:
        data = source.read()
    # The shell's prompt and the echo of the line that started this program
    # came in whatever order the shell's start and the typing met, which
    # differs between a pane and its twin: both begin from an empty screen
    # and history, so that only what this program writes is compared.
    # What the pane is left holding comes after the marker: inside tmux's
    # control mode a title would not show.
    try:
        with open(path + ".hold", "rb") as source:
            hold = source.read()
    except OSError:
        hold = b""
    view = memoryview(CLEAN_START + data + GROUND + b"\x1b]2;" + marker.encode() + b"\x07" + hold)
    while view:
        view = view[os.write(1, view):]
    # Until the hop, does what a refused take-over said ends the hold: the
    # run leaves each remedy's bytes in PATH.remedy-N, and learns from
    # PATH.remedy-N.done-SIDE that they were written.
    side = os.environ.get(SIDE_NAME, "unknown")
    remedies = 0
    until = time.monotonic() + HOP_WAIT_SECONDS
    while not os.path.exists(go) and time.monotonic() < until:
        remedy = "%s.remedy-%d" % (path, remedies + 1)
        if os.path.exists(remedy):
            with open(remedy, "rb") as source:
                view = memoryview(source.read())
            while view:
                view = view[os.write(1, view):]
            remedies += 1
            open("%s.done-%s" % (remedy, side), "w").close()
            continue
        time.sleep(0.02)
    termios.tcflush(0, termios.TCIFLUSH)
    view = memoryview(battery())
    while view:
        view = view[os.write(1, view):]
    answers = b""
    os.set_blocking(0, False)
    until = time.monotonic() + BATTERY_SECONDS
    while not BATTERY_END.search(answers) and time.monotonic() < until:
        try:
            answers += os.read(0, 65536)
        except (BlockingIOError, InterruptedError):
            time.sleep(0.01)
    out = "%s.answers-%s" % (path, side)
    with open(out + ".part", "w") as kept:
        kept.write(answers.hex() + ("" if BATTERY_END.search(answers) else " (no device attributes within %d s)" %
                                    BATTERY_SECONDS))
    os.rename(out + ".part", out)
    while True:
        time.sleep(3600)
