"""The generated rounds: hostile pane output, mutated calls and raw frames,
and the plans of ordinary and take-over rounds."""

import json
import random


# ------------------------------------------------------- hostile pane output

HUGE_NUMBERS = ["0", "1", "2", "255", "256", "32767", "32768", "65535", "65536", "2147483647", "2147483648",
                "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
                "99999999999999999999999", "-1", "-2147483648", ""]
CSI_FINALS = "@ABCDEFGHIJKLMPSTXZ`abcdefghijklmnpqrstuvwxz{|}~"
PRIVATE_MODES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 25, 40, 41, 42, 44, 45, 47, 66, 67, 69, 80, 95, 1000, 1001, 1002,
                 1003, 1004, 1005, 1006, 1007, 1015, 1016, 1034, 1035, 1036, 1039, 1046, 1047, 1048, 1049, 2004,
                 2026, 2027, 2028, 2031, 7727, 8452]
# The modes the battery asks about: the ones the output sets, and those of
# states a take-over must carry (graph mode, logging, synchronized output).
PRIVATE_MODES_BATTERY = PRIVATE_MODES + [38, 46, 2026]
OSC_NUMBERS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 19, 22, 50, 52, 72, 104, 105, 110, 111, 112, 117, 119,
               133, 176, 633, 777, 1337, 5522, 99999999999]


def number(rng):
    if rng.random() < 0.6:
        return str(rng.choice((0, 1, 2, 3, 5, 8, 10, 24, 80, 100, 132)))
    return rng.choice(HUGE_NUMBERS)


def params(rng, most=6):
    separators = ";;;;::"
    out = ""
    for i in range(rng.randint(0, most)):
        if i:
            out += rng.choice(separators)
        out += number(rng)
    return out


def terminator(rng):
    return rng.choice((b"\x1b\\", b"\x07", b"\x1b\\", b"\x9c", b"", b"\x18"))


def text(rng, size):
    pieces = []
    for _ in range(size):
        r = rng.random()
        if r < 0.6:
            pieces.append(chr(rng.randint(0x20, 0x7e)))
        elif r < 0.7:
            pieces.append(rng.choice(("\u00e9", "\u4e2d", "\U0001f600", "\u0301", "\u200d", "\ufe0f",
                                      "\U0001f1eb\U0001f1ee", "\u0e01\u0e34", "\uff21")))
        elif r < 0.8:
            pieces.append(rng.choice(("\r", "\n", "\t", "\b", "\x0e", "\x0f", "\x07", "\x0b", "\x0c")))
        else:
            pieces.append(chr(rng.randint(0x20, 0x7e)) * rng.randint(1, 300))
    return "".join(pieces).encode("utf-8", "surrogatepass")


def broken_utf8(rng):
    return rng.choice((b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98", b"\xc0\x80", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80",
                       b"\xff\xfe", b"\x80\x80\x80", b"\xf4\x90\x80\x80", bytes([rng.randint(0x80, 0xff)])))


def csi(rng):
    private = rng.choice(("", "", "", "?", ">", "=", "<"))
    inter = rng.choice(("", "", "", "", " ", "\"", "$", "'", "!", "*", "#"))
    return ("\x1b[" + private + params(rng) + inter + rng.choice(CSI_FINALS)).encode()


def mode_set(rng):
    modes = ";".join(str(rng.choice(PRIVATE_MODES)) for _ in range(rng.randint(1, 3)))
    return ("\x1b[?" + modes + rng.choice("hlhl") + "").encode()


def margins(rng):
    return rng.choice((
        "\x1b[" + number(rng) + ";" + number(rng) + "r",
        "\x1b[?69h\x1b[" + number(rng) + ";" + number(rng) + "s",
        "\x1b[r", "\x1b[?6h", "\x1b[?6l", "\x1b[?69l",
    )).encode()


def resize(rng):
    return rng.choice((
        "\x1b[8;" + number(rng) + ";" + number(rng) + "t",
        "\x1b[?40h\x1b[?3h", "\x1b[?40h\x1b[?3l", "\x1b[" + number(rng) + "$|", "\x1b[" + number(rng) + "*|",
        "\x1b[4;" + number(rng) + ";" + number(rng) + "t",
    )).encode()


def queries(rng):
    return rng.choice((
        b"\x1b[c", b"\x1b[>c", b"\x1b[=c", b"\x1b[5n", b"\x1b[6n", b"\x1b[?6n", b"\x1b[14t", b"\x1b[16t",
        b"\x1b[18t", b"\x1b[19t", b"\x1b[21t", b"\x1b[20t", b"\x1b[>q", b"\x1b[?996n", b"\x1b[?25$p",
        b"\x1b[?2026$p", b"\x1b[4$p", b"\x1bP$qm\x1b\\", b"\x1bP$qr\x1b\\", b"\x1bP$q\"q\x1b\\",
        b"\x1bP+q544e\x1b\\", b"\x1bP+q636f6c6f7273;524742\x1b\\", b"\x1b]10;?\x07", b"\x1b]11;?\x1b\\",
        b"\x1b]4;1;?\x07", b"\x1b]52;c;?\x07", b"\x1b]176;?\x07", b"\x1b[?u", b"\x1b_Gi=31,s=1,v=1,a=q;AAAA\x1b\\",
    ))


def osc(rng):
    number_ = rng.choice(OSC_NUMBERS)
    payload = rng.choice((
        "", "?", "x" * rng.randint(1, 5000), text(rng, rng.randint(1, 40)).decode("utf-8", "replace"),
        "A;B;C", "rgb:ff/00/ff", "1;rgb:12/34/56", "file://host/tmp/" + "d/" * rng.randint(1, 50),
        "c;" + "QUFB" * rng.randint(0, 2000), "A", "B", "C", "D;" + number(rng), "P;k=" + "x" * rng.randint(1, 50),
    ))
    return ("\x1b]" + str(number_) + ";" + payload).encode("utf-8", "surrogatepass") + terminator(rng)


def link(rng, serial):
    uri = rng.choice(("http://x/", "file:///tmp/", "https://example.invalid/", "", "mailto:", "\x01"))
    uri += str(serial) + "/" + "u" * rng.choice((0, 10, 200, 2000))
    ident = rng.choice(("", "id=" + str(rng.randint(0, 99)), "id=" + "i" * 300, "a=b:c=d"))
    return (b"\x1b]8;" + ident.encode() + b";" + uri.encode() + terminator(rng) + text(rng, rng.randint(1, 8)) +
            b"\x1b]8;;" + terminator(rng))


def sixel(rng):
    body = "\x1bP" + params(rng, 3) + "q\"" + number(rng) + ";" + number(rng) + ";" + number(rng) + ";" + number(rng)
    for _ in range(rng.randint(1, 30)):
        body += rng.choice(("#" + number(rng) + ";2;" + number(rng) + ";" + number(rng) + ";" + number(rng),
                            "#" + number(rng), "!" + number(rng) + rng.choice("?~@A"), "-", "$",
                            "".join(rng.choice("?@ABCDEFGHIJKLMNOPQRSTUVWXYZ~") for _ in range(rng.randint(1, 60)))))
    return body.encode() + terminator(rng)


def graphics(rng):
    keys = []
    for _ in range(rng.randint(1, 8)):
        key = rng.choice("atfsvixyXYwhcrzpPQmoqdUC")
        keys.append(key + "=" + rng.choice((number(rng), rng.choice("tTpdqfacAaIi"), "32", "24", "100", "z")))
    pixels = bytes(rng.randint(0, 255) for _ in range(rng.choice((0, 3, 4, 16, 64, 300))))
    import base64
    data = base64.b64encode(pixels).decode()
    if rng.random() < 0.2:
        data = data[:-1] + "!"
    return ("\x1b_G" + ",".join(keys) + ";" + data).encode() + terminator(rng)


def dcs(rng):
    return ("\x1bP" + params(rng, 3) + rng.choice(("$q", "+q", "+p", "|", "{", "tmux;", "=1s", "q")) +
            "x" * rng.choice((0, 1, 10, 4000))).encode() + terminator(rng)


def prompt_marks(rng):
    return rng.choice((b"\n" * rng.randint(1, 40) + b"\x1b]133;A\x07\x1b[H\x1b[?40h\x1b[?3h",
                       b"\x1b]133;A\x07$ \x1b]133;B\x07ls\n\x1b]133;C\x07out\n\x1b]133;D;0\x07",
                       b"\x1b]133;A;aid=" + number(rng).encode() + b"\x1b\\", b"\x1b[" + number(rng).encode() + b"*|"))


def escapes(rng):
    return rng.choice((b"\x1b7", b"\x1b8", b"\x1bc", b"\x1bD", b"\x1bM", b"\x1bE", b"\x1bH", b"\x1b=", b"\x1b>",
                       b"\x1b(0", b"\x1b(B", b"\x1b#8", b"\x1b#3", b"\x1b#6", b"\x1b%G", b"\x1bN", b"\x1bO",
                       b"\x1b[?1049h", b"\x1b[?1049l", b"\x1b[?47h", b"\x1b[?1047l", b"\x1b[!p", b"\x1b"))


def sgr(rng):
    parts = rng.choice(("38:2::" + number(rng) + ":" + number(rng) + ":" + number(rng), "48;5;" + number(rng),
                        "58:5:" + number(rng), "4:" + number(rng), params(rng, 8)))
    return ("\x1b[" + parts + "m").encode()


def printable(rng):
    return text(rng, rng.randint(1, 80))


ELEMENTS = [(printable, 20), (csi, 14), (mode_set, 6), (margins, 4), (resize, 3), (queries, 5), (osc, 6), (sgr, 6),
            (sixel, 2), (graphics, 3), (dcs, 2), (escapes, 6), (broken_utf8, 4), (prompt_marks, 1)]
OUTPUT_KINDS = {"mixed": 10, "queries-exit": 2, "links": 2, "graphics": 2, "screen": 2}


def pane_output(rng, kind, budget):
    """Bytes of hostile output of one KIND, about BUDGET bytes long."""
    out = bytearray()
    serial = rng.randint(0, 1 << 30)
    if kind == "queries-exit":
        while len(out) < budget:
            out += queries(rng)
            if rng.random() < 0.2:
                out += text(rng, 3)
        return bytes(out) + rng.choice((b"\x1b", b"\x1b[", b"\x1bP", b"\x1b]", b""))
    if kind == "links":
        while len(out) < budget:
            serial += 1
            out += link(rng, serial)
        return bytes(out)
    weights = dict((f, w) for f, w in ELEMENTS)
    if kind == "graphics":
        weights.update({sixel: 12, graphics: 16})
    elif kind == "screen":
        weights.update({margins: 12, resize: 8, mode_set: 12, prompt_marks: 6, escapes: 10})
    functions = list(weights)
    totals = [weights[f] for f in functions]
    while len(out) < budget:
        function = rng.choices(functions, totals)[0]
        piece = function(rng)
        if function is not printable and rng.random() < 0.1:
            piece = piece[:rng.randint(0, len(piece))]  # cut anywhere
        if rng.random() < 0.02:
            piece = bytearray(piece)
            for _ in range(rng.randint(1, 3)):
                if piece:
                    piece[rng.randrange(len(piece))] = rng.randint(0, 255)
            piece = bytes(piece)
        out += piece
    if rng.random() < 0.3:
        out += queries(rng) * rng.randint(1, 50)
    return bytes(out)


# --------------------------------------------------------- hostile JSON-RPC

HOSTILE_VALUES = [None, True, False, 0, -1, 1, 2, 3, 4294967295, 4294967296, -4294967296, 9223372036854775807,
                  -9223372036854775808, 18446744073709551616, 1e308, -1e308, 0.5, 1e-300, "", "0", "1", "-1",
                  "pane:1", "session:1", "workspace:1", "x" * 5000, "\u0000", "\ud800", "\U0001f600" * 50, [], [1],
                  {}, {"a": {"b": {"c": [None]}}}, [[[[[[]]]]]]]
# The names of parameters that name files: their values stay inside the
# run's folder or name nothing.
PATH_NAMES = {"path", "cwd", "file", "directory", "dir"}


def safe_path(rng, run_dir):
    return rng.choice(("notes.txt", "no/such/file", run_dir + "/home/notes.txt", "../" * rng.randint(1, 30),
                       "", "\u0000", "x" * 70000, run_dir, "."))


def schema_value(rng, schema, run_dir, name, depth=0):
    if name in PATH_NAMES:
        return safe_path(rng, run_dir)
    if not isinstance(schema, dict) or rng.random() < 0.3:
        return rng.choice(HOSTILE_VALUES)
    kind = schema.get("type")
    if "enum" in schema and rng.random() < 0.7:
        return rng.choice(schema["enum"])
    if kind == "integer":
        # Mostly a small number that may name a pane, tab, window or
        # session of the round; now and then an edge of the range.
        low, high = schema.get("minimum", 0), schema.get("maximum", 100)
        if rng.random() < 0.7:
            return rng.randint(low, min(high, low + 12))
        return rng.choice((low, high, low - 1, high + 1))
    if kind == "number":
        return rng.choice((0.0, 0.5, 1.0, -0.5, 2.0, schema.get("minimum", 0), schema.get("maximum", 1)))
    if kind == "string":
        limit = schema.get("maxLength", 64)
        return rng.choice(("", "a", "x" * min(limit, 4000), "x" * min(limit + 1, 70000), "1", "pane:1", "\u00e9\ud83d"))
    if kind == "boolean":
        return rng.random() < 0.5
    if kind == "array":
        if depth > 3:
            return []
        return [schema_value(rng, schema.get("items", {}), run_dir, "", depth + 1) for _ in range(rng.randint(0, 4))]
    if kind == "object":
        if depth > 3:
            return {}
        return object_value(rng, schema, run_dir, depth + 1)
    return rng.choice(HOSTILE_VALUES)


def object_value(rng, schema, run_dir, depth=0):
    out = {}
    for key, sub in sorted((schema.get("properties") or {}).items()):
        if key in schema.get("required", []) or rng.random() < 0.6:
            out[key] = schema_value(rng, sub, run_dir, key, depth)
    if rng.random() < 0.1:
        out[rng.choice(("extra", "", "\u0000", "pane"))] = rng.choice(HOSTILE_VALUES)
    return out


def request_line(rng, method, schema, example, run_dir, serial):
    r = rng.random()
    if r < 0.25 and isinstance(example, dict):
        params_ = json.loads(json.dumps(example))
        for key in list(params_):
            if rng.random() < 0.4:
                params_[key] = schema_value(rng, (schema or {}).get("properties", {}).get(key), run_dir, key)
    elif r < 0.9:
        params_ = object_value(rng, schema or {}, run_dir)
    else:
        params_ = rng.choice(HOSTILE_VALUES)
    request = {"jsonrpc": "2.0", "id": serial, "method": method, "params": params_}
    if rng.random() < 0.05:
        del request["params"]
    if rng.random() < 0.03:
        request["id"] = rng.choice((None, "s", 1.5, [1], -1))
    # Now and then a lone surrogate goes out raw, not UTF-8, which ends the
    # caller's connection; else as a JSON escape.
    line = json.dumps(request, ensure_ascii=rng.random() < 0.995)
    if rng.random() < 0.04:
        line = line[:rng.randint(1, len(line))]
    if rng.random() < 0.02:
        line = "[" + line + "," + line + "]"
    return line[:60000]


# ------------------------------------------------------------- raw frames

FRAME_KINDS = [1, 3, 4, 5, 6, 9, 10, 11, 12, 13, 17, 32, 33, 34, 36, 40, 43, 48, 64, 65, 66, 67, 68, 69, 70, 71, 72,
               73, 74, 75, 76, 77, 0, 18, 31, 78, 127, 128, 255]


def leb128(value, overlong=0):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value or overlong:
            out.append(byte | 0x80)
            if not value:
                overlong -= 1
        else:
            out.append(byte)
            return bytes(out)


def payload_bytes(rng):
    shape = rng.random()
    if shape < 0.3:
        return bytes(rng.randint(0, 255) for _ in range(rng.choice((0, 1, 2, 5, 16, 40, 200))))
    if shape < 0.6:
        out = bytearray()
        for _ in range(rng.randint(1, 10)):
            out += leb128(rng.choice((0, 1, 2, 127, 128, 65535, 1 << 32, (1 << 63) - 1)), rng.choice((0, 0, 3)))
        return bytes(out)
    if shape < 0.8:
        return bytes([rng.randint(0, 255)]) * rng.choice((1000, 30000, 65535))
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "host.describe"}).encode()


def raw_frames(rng):
    out = bytearray()
    for _ in range(rng.randint(1, 6)):
        kind = rng.choice(FRAME_KINDS)
        reference = rng.choice((0, 0, 1, 2, 1 << 31, (1 << 32) - 1, 1 << 40))
        payload = payload_bytes(rng)
        length = len(payload)
        if rng.random() < 0.15:
            length = rng.choice((length + 1, length + 1000, 65535, 65536, 1 << 40, max(0, length - 1)))
        out += bytes([kind]) + leb128(reference, rng.choice((0, 0, 0, 2))) + leb128(length) + payload
    if rng.random() < 0.1:
        out = out[:rng.randint(1, len(out))]
    # The frames go as one argument in hex, which may not pass 128 KiB.
    return out[:60000].hex()


# ------------------------------------------------------------- round plans

def follower_script(rng, seconds, style):
    lines = []
    used = 0
    budget = seconds * 1000
    serial = 1
    while used < budget:
        r = rng.random()
        if r < 0.35:
            ms = rng.choice((50, 200, 500, 1000))
            lines.append("@wait %d" % ms)
            used += ms
        elif r < 0.45 or (style == "slow" and r < 0.7):
            ms = rng.choice((200, 1000, 3000))
            lines.append("@pause %d" % ms)
            used += ms
        elif r < 0.52:
            lines.append("@acks " + rng.choice(("off", "on", "on")))
        elif r < 0.62:
            lines.append("@viewport 1 %d %d" % (rng.choice((0, 1, 2, 24, 50, 200, 1000)),
                                                rng.choice((0, 1, 2, 80, 200, 500, 4000))))
        elif r < 0.7:
            lines.append(rng.choice(("@screen 1", "@history 1", "@stats 1")))
        elif r < 0.75:
            lines.append("@resync 1")
            used += 200
        else:
            serial += 1
            lines.append(json.dumps({"jsonrpc": "2.0", "id": serial, "method": rng.choice(
                ("pane.capture", "pane.search", "host.describe")), "params": {"pane": 1, "source": "screen",
                                                                                "pattern": "x"}}))
    lines.append("@acks on")
    lines.append("@stats 1")
    if rng.random() < 0.5:
        lines.append("@bye")
    return lines


def greet_size(rng):
    return ["--cols", str(rng.choice((1, 2, 20, 80, 80, 132, 300, 1000))),
            "--rows", str(rng.choice((1, 2, 10, 24, 24, 50, 200, 1000)))]


# How long a controller waits for its pane's marker.
MARKER_MS = 15000
# A follower's script, and a controller's once its program runs, starts
# when it holds its copy of the pane (the host's first checkpoint came): a
# line about the copy before then ends it with status 6, no copy to speak of.
HELD = "@screen 1"


def make_plan(seed, number, seconds, panes, methods, catalogue, run_dir, crowds=True):
    rng = random.Random("%s:%s" % (seed, number))
    plan = {"seed": seed, "round": number, "seconds": seconds, "panes": [], "callers": [], "raw": [],
            "crowd": None, "files": {}, "markers": []}
    for index in range(rng.randint(max(1, panes - 2), panes)):
        kind = rng.choices(list(OUTPUT_KINDS), list(OUTPUT_KINDS.values()))[0]
        budget = rng.choice((2000, 20000, 100000, 400000)) if kind != "links" else rng.choice((200000, 2000000,
                                                                                             8000000))
        name = "pane-%d.bin" % index
        plan["files"][name] = pane_output(random.Random("%s:%s:%s" % (seed, number, name)), kind, budget)
        # Long outputs are played with a time limit, so that a round ends
        # on a busy machine too; a burst is cat's, short and ended at once.
        if kind == "queries-exit":
            mode = "burst"
        elif budget > 400000:
            mode = rng.choice(("paced", "linger", "loop"))
        else:
            mode = rng.choice(("burst", "burst", "paced", "linger", "loop"))
        argument = {"paced": str(rng.randint(0, 1 << 30)), "linger": str(rng.randint(0, seconds * 500)),
                    "loop": str(rng.randint(1, 4)), "burst": "0"}[mode]
        # A burst is cat's: all of it as fast as the pane takes it, and gone.
        program = ("cat {dir}/%s" % name if mode == "burst" else
                   "{python} {self} --play {dir}/%s %s %s %d" % (name, mode, argument, seconds + 10))
        # The program starts only once the host has shown the marker it
        # prints first (as the pane's title, which no size of the pane
        # hides): the proof that what was typed at the pane ran and that its
        # output arrived. The typed line holds the marker only in two parts.
        marker = "fuzz-live-%s-%s-%d" % (seed, number, index)
        plan["markers"].append(marker)
        controller = ["@until %d {go}" % (20000 + seconds * 1000),
                      "@text 1 printf '\\\\033]2;fuzz-live-%%s\\\\007' %s-%s-%d; read go; exec %s\\n" % (
                          seed, number, index, program),
                      "@until-line %d %s" % (MARKER_MS, marker), "@text 1 \\n", HELD]
        controller += follower_script(rng, seconds, "steady")
        followers = []
        for _ in range(rng.randint(0, 4)):
            style = rng.choice(("steady", "slow", "lost", "resume"))
            follower = {"style": style, "greet": greet_size(rng), "app": True,
                        "script": follower_script(rng, seconds, style)}
            if style in ("lost", "resume"):
                follower["kill_ms"] = rng.randint(100, seconds * 700)
            followers.append(follower)
        plan["panes"].append({"file": name, "kind": kind, "mode": mode, "greet": greet_size(rng),
                              "target": rng.choice(("session", "workspace")),
                              "controller": controller, "followers": followers})
    serial = 1
    names = sorted(methods)
    for _ in range(rng.randint(1, 3)):
        target = rng.choice(("control", "control", "session"))
        lines = []
        for _ in range(rng.randint(10, 60)):
            serial += 1
            method = rng.choice(names) if rng.random() < 0.95 else rng.choice(("no.such", "", "host.", "\u0000"))
            entry = catalogue.get(method, {})
            line = request_line(rng, method, entry.get("params"), entry.get("example"), run_dir, serial)
            # Some go without waiting for their reply: a change an agent
            # asks for waits for the person's approval, which never comes.
            lines.append(("@send " if rng.random() < 0.4 else "") + line)
            if rng.random() < 0.1:
                lines.append("@wait %d" % rng.choice((10, 100, 300)))
        plan["callers"].append({"target": target, "pane": rng.randrange(len(plan["panes"])), "lines": lines})
    for _ in range(rng.randint(1, 6)):
        plan["raw"].append({"target": rng.choice(("control", "session")), "pane": rng.randrange(len(plan["panes"])),
                            "hex": raw_frames(rng)})
    if rng.random() < 0.15 and crowds:
        plan["crowd"] = {"panes": rng.choice((8, 24, 62)), "lost": rng.choice((8, 30, 66, 66))}
    return plan


def everyday_states(rng):
    """States a person reaches every day that a take-over must carry: a
    screen and history cleared after output, a reset after it, graph mode
    with an address anywhere (a string in the middle of it too), logging and
    auto print left on, a status line."""
    lines = b"\r\n".join(b"%d" % i for i in range(1, rng.randint(2, 300)))
    address = bytes(rng.randint(0x20, 0x7f) for _ in range(rng.randint(1, 12)))
    return rng.choice((
        lines + b"\r\n\x1b[H\x1b[2J\x1b[3J",
        lines + b"\r\n\x1b[H\x1b[2J",
        lines + b"\r\n\x1bc",
        b"\x1b[3J",
        b"\x1b[?38h\x1d" + address + rng.choice((b"", b"\x1b]2;graph\x07", b"\x1b\x03", b"\x1b\x0c")),
        b"\x1b[?38h" + address + b"\x1b\x03" + text(rng, 5),
        b"\x1b[?46h", b"\x1b[?46l", b"\x1b[?5i", b"\x1b[?4i",
        b"\x1b[1$}" + text(rng, 10) + b"\x1b[0$}", b"\x1b[2$~", b"\x1b[0$~",
        b"\x1b[?2026h", b"\x1b[?2026l",
    ))


# The kinds of output of a take-over round's panes; "states" mixes in the
# states of everyday_states.
TAKE_OVER_KINDS = {"mixed": 4, "screen": 3, "states": 6, "graphics": 1, "links": 1}
# What a take-over round's program may leave its pane holding once it
# showed its marker, weighed: a placed block left on the alternate screen
# it has left (hidden, so `clear` does not reach it), or tmux in control
# mode (tmux -CC: its DCS, ESC P 1000 p, then nothing yet).
TAKE_OVER_HOLDS = {None: 6, "hidden-block": 1, "tmux": 1}
HOLD_BYTES = {
    "hidden-block": b"\x1b[?1049h\x1b]7404;a=p:i=7:w=10:h=2:e=1;{\\rtf1 Hidden}\x1b\\\x1b[?1049l",
    "tmux": b"\x1bP1000p",
}
# How long a take-over round's controller waits for its program's marker:
# it writes at most a few hundred kB at once.
HOP_MARKER_MS = 60000


def make_take_over_plan(seed, number, panes):
    """A take-over round: each pane's program prints hostile output and
    rests, in a pane of the daemon and in one of a twin daemon that does
    not hop; a newer build takes the daemon over; then each pane is asked
    for its state, and its twin at the same time."""
    rng = random.Random("%s:%s:take-over" % (seed, number))
    plan = {"seed": seed, "round": number, "take_over": True, "panes": [], "files": {}, "markers": []}
    for index in range(rng.randint(1, panes)):
        kind = rng.choices(list(TAKE_OVER_KINDS), list(TAKE_OVER_KINDS.values()))[0]
        name = "pane-%d.bin" % index
        out_rng = random.Random("%s:%s:take-over:%s" % (seed, number, name))
        budget = rng.choice((500, 2000, 20000, 100000))
        if kind == "states":
            out = bytearray()
            while len(out) < budget:
                out += everyday_states(out_rng) if out_rng.random() < 0.4 else pane_output(
                    out_rng, "mixed", out_rng.choice((50, 500, 2000)))
            # Half end on a state, with nothing written after it.
            if out_rng.random() < 0.5:
                out += everyday_states(out_rng)
            data = bytes(out)
        else:
            data = pane_output(out_rng, kind, budget)
        plan["files"][name] = data
        marker = "fuzz-live-%s-%s-%d-rests" % (seed, number, index)
        plan["markers"].append(marker)
        plan["panes"].append({"file": name, "kind": kind, "marker": marker,
                              "greet": ["--cols", str(rng.choice((20, 80, 80, 132))),
                                        "--rows", str(rng.choice((5, 24, 24, 50)))]})
        # The steps people take around an upgrade, drawn apart so that a
        # seed's output stays what it was: a pane left holding what a
        # handover cannot record, and an app lost before the hop that comes
        # back after it.
        steps = random.Random("%s:%s:take-over-steps:%d" % (seed, number, index))
        hold = steps.choices(list(TAKE_OVER_HOLDS), list(TAKE_OVER_HOLDS.values()))[0]
        if hold:
            plan["panes"][-1]["hold"] = hold
            plan["files"][name + ".hold"] = HOLD_BYTES[hold]
        if steps.random() < 0.3:
            plan["panes"][-1]["comeback"] = {"newer": steps.choice((0, 2, 66))}
    return plan
