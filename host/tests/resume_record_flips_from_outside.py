#!/usr/bin/env python3
"""A stored resume record damaged one byte at a time, and cut short, read
back with the real executable: each read either gives the very blob the
sound record gives, or is refused with one line on standard error naming
the part of the record and the rule it broke. A read that gives another
blob is allowed only where no rule of the record covers the byte (an
identity, the pane's mark, mode or range may hold other values), and the
count of those is printed with their reasons.

usage: resume_record_flips_from_outside.py HOST_EXECUTABLE PANE_RUN
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

host, pane_run = sys.argv[1], sys.argv[2]
failures = []
work = tempfile.mkdtemp(prefix="resume-flips-")
os.chmod(work, 0o700)
refused_line = re.compile(r"^talvenrik-host: resume record refused: (.+)\n$")


def run(args, data=b""):
    done = subprocess.run([host, "resume-record"] + args, input=data, capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


try:
    # ---- a sound record: four identities, one pane with a real snapshot

    snapshot_file = os.path.join(work, "snapshot")
    subprocess.run([pane_run, "--cols", "40", "--rows", "8", "--snapshot-out", snapshot_file, "--",
                    "printf", r"\033[1;31mred\033[0m plain"], capture_output=True, check=True, timeout=60)
    snapshot = open(snapshot_file, "rb").read()
    identities = [bytes((16 * i + j) | 0x40 for j in range(16)) for i in range(5)]  # no zero byte
    mark, mode, start, end = 77, 1, 5, 9
    record = os.path.join(work, "app.tvkr")
    code, _, err = run(["write", record], b"".join(identities) + struct.pack("<QBQQL", mark, mode, start, end,
                                                                           len(snapshot)) + snapshot)
    if code != 0:
        sys.exit(f"FAIL: the sound record was not written: {err}")
    sound = open(record, "rb").read()
    code, reference, err = run(["read", record])
    if code != 0 or not reference or err:
        sys.exit(f"FAIL: the sound record did not read back: exit {code}, {err}")

    # ---- where each part lies

    pane = 108  # after the head, the identities, the reserved block and the pane count
    snapshot_at = pane + 45 + 4
    digest_at = snapshot_at + len(snapshot)
    facts_at = digest_at + 16
    styles, = struct.unpack_from("<L", sound, facts_at + 20)
    columns, = struct.unpack_from("<H", snapshot, 12)
    styles_at = facts_at + 24
    tables_at = styles_at + 20 * styles
    tail_at = tables_at + 2 * (4 + 8 * columns)
    items_at = tail_at + 84
    if items_at + 4 != len(sound):
        sys.exit(f"FAIL: the record is {len(sound)} bytes, not the {items_at + 4} its parts add up to")

    facts = r"pane 1 snapshot part: its facts are not what restoring its snapshot reports"
    anything = r".+: .+"
    # name, first byte, length, the refusal expected (a regular expression),
    # and why a different read-back is allowed there (None: it is not).
    parts = [
        ("magic", 0, 4, r"head: it does not begin with TVKR", None),
        ("version words", 4, 4, r"head: version \d+\.\d+, where this host reads version 1\.1", None),
        ("identity 1", 8, 16, None, "any non-zero identity is one; the first is kept, not handed on"),
        ("client identity", 24, 16, None, "any non-zero identity is one; the blob begins with it"),
        ("identities 3 and 4", 40, 32, None, "any non-zero identity is one; the resume Greet carries them"),
        ("reserved block", 72, 32, None, "kept as it stands and read by nothing"),
        ("pane count", 104, 4, anything, None),
        ("pane identity", pane, 16, None, "any non-zero pane identity is one"),
        ("pane mark", pane + 16, 8, None, "the client's own value, any u64"),
        ("pane mode", pane + 24, 1, r"pane 1: its mode byte is not 0, 1, 2 or 255", "0, 1, 2 and none are all modes"),
        ("pane range", pane + 25, 16, r"pane 1: its range ends below its start", "any range that does not run backwards"),
        ("checkpoint length", pane + 41, 4, anything, None),
        ("snapshot length", pane + 45, 4, anything, None),
        ("snapshot", snapshot_at, len(snapshot), r"pane 1 snapshot part: the snapshot does not match its digest", None),
        ("snapshot digest", digest_at, 16, r"pane 1 snapshot part: the snapshot does not match its digest", None),
        ("facts serial", facts_at, 8, r"pane 1 snapshot part: its serial is not the one its snapshot begins with", None),
        ("facts word", facts_at + 8, 4, facts, None),
        ("style capacity", facts_at + 12, 8, r"pane 1 snapshot part: .+", None),
        ("style count", facts_at + 20, 4, anything, None),
        ("styles", styles_at, 20 * styles, r"pane 1 snapshot part: (a style entry is not one a terminal can hold|"
         r"its facts are not what restoring its snapshot reports)", None),
        ("column tables", tables_at, tail_at - tables_at, r"pane 1 snapshot part: .+", None),
        ("facts tail", tail_at, 84, facts, None),
        ("item count", items_at, 4, anything, None),
    ]

    # Each start of the executable costs most of a second under the
    # sanitizers, so a run takes the first and the last byte of every part;
    # RESUME_FLIPS_ALL=1 takes every byte of every part.
    every = os.environ.get("RESUME_FLIPS_ALL") == "1"

    def positions(first, length):
        return range(first, first + length) if every else sorted({first, first + length - 1})

    def read_back(label, data):
        path = os.path.join(work, f"{label}.tvkr")
        with open(path, "wb") as out:
            out.write(data)
        outcome = run(["read", path])
        os.unlink(path)
        return outcome

    def flipped(job):
        index, offset, mask = job
        damaged = bytearray(sound)
        damaged[offset] ^= mask
        return job, read_back(f"flip-{index}-{offset}-{mask}", damaged)

    jobs = [(index, offset, mask) for index, (_, first, length, _, _) in enumerate(parts)
            for offset in positions(first, length) for mask in ((0x01, 0x80) if every else (0x01,))]
    tally = [[0, 0, 0] for _ in parts]  # refused, the same blob, another blob
    pool = ThreadPoolExecutor(max_workers=2)
    for (index, offset, mask), (code, out, err) in pool.map(flipped, jobs):
        name, _, _, refusal, allowed = parts[index]
        where = f"{name}, byte {offset} ^ 0x{mask:02x}"
        if code == 0:
            if err:
                failures.append(f"{where}: read back and said {err!r}")
            elif out == reference:
                tally[index][1] += 1
            elif allowed is None:
                failures.append(f"{where}: read back a different blob without a word")
            else:
                tally[index][2] += 1
            continue
        tally[index][0] += 1
        said = refused_line.match(err)
        if code != 1 or out:
            failures.append(f"{where}: exit {code} with {len(out)} bytes on standard output")
        elif said is None:
            failures.append(f"{where}: refused without one line naming why: {err!r}")
        elif refusal is None or not re.fullmatch(refusal, said.group(1)):
            failures.append(f"{where}: refused as {said.group(1)!r}, not /{refusal}/")

    print(f"{'part':<20} {'flips':>5} {'refused':>7} {'same':>5} {'other':>5}  why another read-back is allowed")
    for (name, _, _, _, allowed), (refused, same, other) in zip(parts, tally):
        print(f"{name:<20} {refused + same + other:>5} {refused:>7} {same:>5} {other:>5}  {allowed or ''}")
    total = sum(sum(counts) for counts in tally)
    kept = sum(counts[1] + counts[2] for counts in tally)
    print(f"{total} flips: {total - kept} refused with their reason, {kept} read back, "
          f"all of them in bytes no rule covers or as the very same blob")

    # ---- cut short, or one byte longer

    cuts = [
        (0, "head: it does not begin with TVKR"),
        (6, "head: the record ends inside it"),
        (30, "identities: the record ends inside it"),
        (80, "reserved block: the record ends inside it"),
        (106, "pane count: the record ends inside it"),
        (pane + 20, "pane count: 1 pane, more than the rest of the record can hold"),
        (pane + 47, "pane 1: the record ends inside it"),
        (snapshot_at + len(snapshot) // 2, "pane 1: its snapshot runs past the end of the record"),
        (digest_at + 8, "pane 1 snapshot part: the record ends inside it"),
        (tail_at + 40, "pane 1 snapshot part: the record ends inside it"),
        (len(sound) - 1, "item count: the record ends inside it"),
    ]
    cuts.append((len(sound) + 1, "after the last item: 1 byte follows it"))

    def cut(job):
        length, _ = job
        return job, read_back(f"cut-{length}", sound[:length] if length <= len(sound) else sound + b"\0")

    for (length, expected), (code, out, err) in pool.map(cut, cuts):
        if code != 1 or out or err != f"talvenrik-host: resume record refused: {expected}\n":
            failures.append(f"the record cut to {length} bytes: exit {code}, {len(out)} bytes out, said {err!r}, "
                            f"not {expected!r}")
    pool.shutdown()

    # The sound record still reads, and a missing one says nothing.
    with open(record, "wb") as out:
        out.write(sound)
    code, out, err = run(["read", record])
    if code != 0 or out != reference:
        failures.append(f"the sound record no longer reads back the same: exit {code}, {err!r}")
    os.unlink(record)
    code, out, err = run(["read", record])
    if code != 1 or out or err:
        failures.append(f"a missing record: exit {code}, said {err!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for failure in failures[:40]:
    print("FAIL: " + failure)
if failures:
    print(f"resume record flips from outside: {len(failures)} failure(s)")
    sys.exit(1)
print("resume record flips from outside: ok")
