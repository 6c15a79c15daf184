#!/usr/bin/env python3
"""A program that shows pictures in its terminal, for pane-run's image tests.

graphics_client.py SCENARIO OUT_FILE [WORK_DIR]

Builds its own PNG, TIFF and sixel bytes with zlib and struct, sends the
scenario's commands with the terminal in raw mode, and writes one line per
command to OUT_FILE: "reply <the bytes answered, in hex>". After each
command it asks for the terminal's status (CSI 5 n) and reads up to the
answer, so everything before it is the command's own reply. Lines starting
with "expect " carry values the test compares against pane-run's report.
"""

import base64
import os
import select
import struct
import sys
import termios
import tty
import zlib


def chunk(kind, data, good_crc=True):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    if not good_crc:
        crc ^= 0xDEADBEEF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png(width, height, pixels, alpha, depth=8, interlace=0, good_crc=True, iend=True):
    bpp = (4 if alpha else 3) * (depth // 8)
    rows = b"".join(b"\0" + pixels[y * width * bpp:(y + 1) * width * bpp] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, depth, 6 if alpha else 2, 0, 0, interlace)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows), good_crc)
    return out + (chunk(b"IEND", b"") if iend else b"")


def tiff(width, height, pixels, compression=1):
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, compression),
               (262, 3, 1, 2), (273, 4, 1, 8 + 2 + 9 * 12 + 4), (277, 3, 1, 3), (278, 3, 1, height),
               (279, 4, 1, len(pixels))]
    out = b"II" + struct.pack("<HI", 42, 8) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        field = struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)
        out += struct.pack("<HHI", tag, kind, count) + field
    return out + struct.pack("<I", 0) + pixels


def pattern(count, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(count))


def b64(data):
    return base64.b64encode(data).decode()


class Terminal:
    def __init__(self, out):
        self.out = out
        self.fd = sys.stdin.fileno()
        self.saved = termios.tcgetattr(self.fd)
        tty.setraw(self.fd)

    def close(self):
        termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        view = memoryview(data)
        while view:
            written = os.write(sys.stdout.fileno(), view)
            view = view[written:]

    def exchange(self, data):
        """Sends data, then a status request; records what came before its answer."""
        self.write(data)
        self.write(b"\x1b[5n")
        got = b""
        while not got.endswith(b"\x1b[0n"):
            ready, _, _ = select.select([self.fd], [], [], 10)
            if not ready:
                break
            got += os.read(self.fd, 4096)
        reply = got[:-4] if got.endswith(b"\x1b[0n") else got
        self.out.write("reply %s\n" % reply.hex())
        self.out.flush()

    def expect(self, text):
        self.out.write("expect %s\n" % text)


def apc(keys, payload=""):
    return "\x1b_G%s;%s\x1b\\" % (keys, payload)


def crc(data):
    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


def scenario_png(t, work):
    rgba = pattern(3 * 2 * 4)
    t.expect("crc7=" + crc(rgba))
    t.exchange(apc("a=T,f=100,i=7", b64(png(3, 2, rgba, True))))


def scenario_formats(t, work):
    rgb = pattern(4 * 2 * 3, 5)
    t.expect("crc1=" + crc(rgb))
    t.exchange(apc("a=t,f=100,i=1", b64(png(4, 2, rgb, False))))
    t.exchange(apc("a=t,f=100,i=2", b64(png(4, 2, rgb, False, good_crc=False))))
    raw = pattern(12, 9)
    t.expect("crc3=" + crc(raw))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=3", b64(raw)))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=4,o=z", b64(zlib.compress(raw))))


def scenario_refusals(t, work):
    rgba = pattern(3 * 2 * 4)
    good = png(3, 2, rgba, True)
    t.exchange(apc("a=q,i=9"))
    t.exchange(apc("a=T,f=100,i=10", b64(good[:8] + pattern(64))))
    t.exchange(apc("a=T,f=100,i=11", b64(png(3, 2, rgba, True, iend=False))))
    t.exchange(apc("a=T,f=100,i=12", b64(png(3, 2, pattern(3 * 2 * 8), True, depth=16))))
    t.exchange(apc("a=T,f=100,i=13", b64(png(3, 2, rgba, True, interlace=1))))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=14", b64(pattern(11))))
    t.exchange(apc("a=T,f=24,s=70000,v=1,i=15", b64(pattern(12))))
    piece = "A" * (33 << 20)  # two pass the 64 MiB a transfer may hold
    t.exchange(apc("a=t,f=32,s=1,v=1,i=16,m=1", piece) + apc("m=1,i=16", piece))
    fifo = os.path.join(work, "fifo")
    link = os.path.join(work, "link")
    os.mkfifo(fifo)
    os.symlink("/etc/passwd", link)
    for medium in ("f", "t"):
        for path in ("/etc/passwd", link, fifo, "/dev/zero", "/x/../../etc/shadow"):
            t.exchange(apc("a=T,f=24,s=2,v=2,i=17,t=" + medium, b64(path.encode())))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=18,t=s", b64(b"/shm-name")))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=19,t=q", b64(pattern(12))))
    t.exchange(apc("a=t,f=24,s=2,v=2,i=20,q=1", b64(pattern(12))))
    t.exchange(apc("a=q,i=21,q=1"))
    t.exchange(apc("a=q,i=21,q=2"))


def scenario_store(t, work):
    raw = b64(pattern(12))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=5", raw))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=5", raw))
    t.exchange(apc("a=t,f=24,s=2,v=2,i=3", raw))
    t.exchange(apc("a=d,d=I,i=3"))
    for i in range(100, 131):
        t.exchange("\x1b[H" + apc("a=T,f=24,s=2,v=2,q=2,i=%d" % i, raw))
    t.exchange(apc("a=T,f=24,s=2,v=2,i=200", raw))


def scenario_budget(t, work):
    side = 2048
    for i in range(40):
        # Each image differs; the zlib stream stays small.
        pixels = bytes([i]) * (side * side * 4)
        t.exchange(apc("a=t,f=32,s=%d,v=%d,o=z,i=%d,q=1" % (side, side, 1000 + i), b64(zlib.compress(pixels, 1))))
        del pixels


def scenario_inline(t, work):
    t.exchange("\x1b]1337;File=:%s\x1b\\" % b64(png(16, 32, pattern(16 * 32 * 4), True)))
    t.exchange("\x1b[5;1H\x1b]1337;File=:%s\x1b\\" % b64(png(4000, 10, pattern(4000 * 10 * 3), False)))
    rgb = pattern(5 * 3 * 3, 4)
    rgba = b"".join(rgb[i:i + 3] + b"\xff" for i in range(0, len(rgb), 3))
    t.expect("crctiff=" + crc(rgba))
    t.exchange("\x1b[8;1H\x1b]1337;File=:%s\x1b\\" % b64(tiff(5, 3, rgb)))
    t.exchange("\x1b]1337;File=:%s\x1b\\" % b64(tiff(5, 3, rgb, compression=5)))
    t.exchange("\x1b]1337;ReportCellSize\x1b\\")
    t.exchange("\x1b]1337;ReportVariable=%s\x1b\\" % b64(b"rows"))
    t.exchange("\x1b]1337;SetUserVar=colour=%s\x1b\\" % b64(b"teal"))
    t.exchange("\x1b]1337;ReportVariable=%s\x1b\\" % b64(b"user.colour"))
    t.exchange("\x1b[12;1H")


def scenario_sixel(t, work):
    t.expect("crcsixel=" + crc(b"\xff\x00\x00\xff" * (3 * 36)))
    t.exchange("\x1bPq#1;2;100;0;0#1~~~-~~~-~~~\x1b\\")


def main():
    scenario, out_path = sys.argv[1], sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else "/tmp"
    with open(out_path, "w") as out:
        t = Terminal(out)
        try:
            globals()["scenario_" + scenario](t, work)
        finally:
            t.close()


if __name__ == "__main__":
    main()
