"""The verdicts: every kind of finding, the evidence of calls and replies
the rounds leave, and the rules that judge them."""

import json
import os
import re

from .common import UNEARNED_FAREWELLS
from .clients import CLIENT_GRACE, CLIENT_ROLES


# ------------------------------------------------------------- the verdicts

# Every kind of finding and what it says of the host. A round is judged in
# judge() alone, from the evidence Run.evidence() gathered; where what looks
# like a fault is the host's design or the fuzzer's own doing, the exception
# is argued there, beside the rule it bends, and nowhere else.
FINDINGS = {
    "sanitizer": "a sanitizer reported an error: a file at log_path, or a report line on the daemon's standard "
                 "error or in a client's output",
    "daemon-ended": "the daemon ended during a round or between rounds, and its log does not say that it stopped as "
                    "an idle daemon after the round's own calls ended sessions",
    "unreaped": "a pane whose program ended was not reaped within 15 s",
    "programs-running": "a pane's program still ran 15 s after the round",
    "busy": "the daemon took over half a core at rest after the round",
    "slow": "host.describe did not answer within --describe-ms in any of three tries",
    "memory": "resident memory over --rss-mb, or grown by more than --growth-mb within a round",
    "marker-missing": "a pane's program did not show the round's marker through the host: what was typed at the "
                      "pane did not run, or its output did not arrive",
    "no-welcome": "a client that must be welcomed got no Welcome",
    "mirror-mismatch": "a client's copy of a pane disagreed with the host's digest",
    "unearned-farewell": "a client that sent only valid frames was cut as malformed or over the size limit",
    "client-exit": "a client ended in a way its role gives it no reason to",
    "client-hung": "a client still ran CLIENT_GRACE s past its own deadline",
    "unanswered": "a caller waited in vain for the reply to a well-formed call the host owes at once",
    "no-anchor": "the daemon did not start the session that keeps it running through the rounds",
    "stop-status": "the daemon ended with a status other than 0 at the run's final SIGTERM",
    "stop-hung": "the daemon did not end within 20 s of the run's final SIGTERM",
    "take-over-refused": "in a take-over round the newer build took no session: the daemon refused the handover, "
                         "or the newer build gave up on it; a refusal for what the round left a pane holding (a "
                         "placed block on the hidden alternate screen, tmux -CC) is one when its words do not "
                         "name what ends the hold (tmux, for tmux -CC), or when doing that does not let the next "
                         "take-over through",
    "take-over-broken": "in a take-over round the daemon handed over but did not end with status 0, or neither it "
                        "nor the newer build ended within HOP_SECONDS",
    "twin-daemon": "the twin daemon of a take-over round did not serve, did not give a pane's state, or did not "
                   "end with status 0 at SIGTERM",
    "lost-pane": "after a take-over a pane's session could not be greeted, or its program no longer ran",
    "pane-unshown": "the daemon's log says that a pane cannot be shown to a client: its screen could not be "
                    "encoded, and the client stops seeing the pane",
    "lost-comeback": "after a take-over an app lost before it came back with its resume record and was not sent "
                     "its pane, or its copy of the pane differs from a reader's",
    "twin-mismatch": "after a take-over a pane's screen, history or answers to the battery of questions differ from "
                     "those of its twin, which did not hop",
}
# The daemon's line when it stops because its last session ended.
IDLE_STOP = "stopping as an idle daemon"
# The methods whose call may end a session: closing or ending it outright,
# releasing its pane, or typing at its shell (a paste may end it).
ENDING_METHODS = {"session.terminate", "host.session.terminate", "window.close", "workspace.closeTab",
                  "workspace.closePane", "pane.reclaim", "paste.push"}


def answers_text(kept):
    """What hop_play kept, as the bytes that came (a C1 byte as its code
    point), and why it stopped waiting when it did."""
    words = kept.split(" ", 1)
    try:
        answers = bytes.fromhex(words[0]).decode("latin-1")
    except ValueError:
        answers = kept
    return answers + (" " + words[1] if len(words) > 1 else "")


def pane_views(output):
    """What a reader of a pane printed of it, each as text to compare, or
    None when it did not come: the app's copy of its screen and history
    ("screen 1 {...}", "history 1 {...}", without the generation and the
    epoch: counts of what the host sent, not of the pane's state) and pane.capture's screen and tail
    (the host's pane number left out)."""
    views = {"copy's screen": None, "copy's history": None, "captured screen": None, "captured tail": None}
    for what, word, count in (("copy's screen", "screen", "generation"), ("copy's history", "history", "epoch")):
        # The last: the copy after the fresh checkpoint.
        lines = re.findall(r"^%s 1 (\{.*\})$" % word, output, re.M)
        if lines:
            try:
                record = json.loads(lines[-1])
                record.pop(count, None)
                views[what] = json.dumps(record, sort_keys=True)
            except ValueError:
                views[what] = lines[-1]
    for key, reply in replies_of(output):
        if key in ("1", "2"):
            result = reply.get("result", reply.get("error"))
            if isinstance(result, dict):
                result.pop("pane", None)
            views["captured screen" if key == "1" else "captured tail"] = json.dumps(result, sort_keys=True)
    return views


# The parameters by which a call names a session: the session itself, or a
# pane, tab or window that holds it.
NAMING_KEYS = ("session", "pane", "tab", "window")
# The methods whose well-formed call the host may rightly leave unanswered
# for longer than a caller waits: an agent's termination of a session waits
# for a person's consent (for 30 s), a paste for its bytes, which a caller
# never sends. (An agent's change of a workspace a person watches waits for
# the person's approval too, which the person is asked: see
# unanswered_call.)
WAITING_METHODS = {"session.terminate", "paste.push"}


def named_number(value):
    """The number a parameter's value names as a host may read it: a JSON
    number (a fraction taken whole) or a text "N" or "kind:N"; else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value) if value == value and abs(value) < 1e19 else None
    if isinstance(value, str):
        match = re.fullmatch(r"(?:[a-z]+:)?(\d{1,10})", value)
        return int(match.group(1)) if match else None
    return None


def session_places(outputs):
    """Where each session was seen: {(key, number): sessions}, for each key
    of NAMING_KEYS but "session", from every structure record in OUTPUTS (a
    pane that moved, say to a window of its own, is found in both)."""
    places = {}
    for text in outputs:
        for line in re.findall(r"^structure (\{.*\})$", text, re.M):
            try:
                record = json.loads(line)
            except ValueError:
                continue
            for pane in record.get("panes", []) if isinstance(record, dict) else []:
                session = pane.get("session") if isinstance(pane, dict) else None
                if not isinstance(session, int) or isinstance(session, bool):
                    continue
                for key in NAMING_KEYS[1:]:
                    if isinstance(pane.get(key), int):
                        places.setdefault((key, pane[key]), set()).add(session)
    return places


def sessions_named(params, places):
    """The sessions a call's parameters name, directly or by where they live."""
    named = set()
    if not isinstance(params, dict):
        return named
    for key in NAMING_KEYS:
        number = named_number(params.get(key))
        if number is None:
            continue
        if key == "session":
            named.add(number)
        named |= places.get((key, number), set())
    return named


# The largest whole number a double holds with its neighbours: a numeric id
# past it, or with a fraction, cannot come back as sent, so the host refuses
# the line as if it had no id.
LARGEST_EXACT_ID = (1 << 53) - 1


def holds_lone_surrogate(value):
    """Whether a decoded JSON value holds a lone surrogate, in a key or a
    text: Python reads its escape ("\\ud83d") as a character where the host
    reads a line that is not JSON text at all."""
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, list):
        return any(holds_lone_surrogate(v) for v in value)
    if isinstance(value, dict):
        return any(holds_lone_surrogate(k) or holds_lone_surrogate(v) for k, v in value.items())
    return False


def read_call(body):
    """How the host reads one line of a caller's script: (request, reply_id,
    accepted). REQUEST is the decoded object, read leniently where the line
    is broken (only for what it names), or None; REPLY_ID is the id its
    answer carries, as JSON text: "null" for a line the host cannot take as
    one call with an id it can give back (not UTF-8, not JSON, a lone
    surrogate, a batch or any other non-object, a numeric id with a fraction
    or past 2^53), which it refuses at once with that id; ACCEPTED tells a
    call the host goes on to run (a method, an id, params an object or
    none)."""
    try:
        decoded = json.loads(body.decode("utf-8"))
        readable = isinstance(decoded, dict) and not holds_lone_surrogate(decoded)
    except (UnicodeDecodeError, ValueError, RecursionError):
        decoded, readable = None, False
    if decoded is None:
        try:
            decoded = json.loads(body.decode("utf-8", "replace"))
        except (ValueError, RecursionError):
            decoded = None
    request = decoded if isinstance(decoded, dict) else None
    if not readable:
        return request, "null", False
    ident = request.get("id")
    if "id" in request and isinstance(ident, (int, float)) and not isinstance(ident, bool) and not (
            float(ident).is_integer() and abs(ident) <= LARGEST_EXACT_ID):
        return request, "null", False
    accepted = ("id" in request and isinstance(request.get("method"), str) and
                isinstance(request.get("params", {}), dict))
    return request, json.dumps(ident) if "id" in request else "null", accepted


def script_requests(path):
    """The requests of a caller's script in order, each a dict: line (its
    place, from 0), raw (its bytes), waits (sent without @send) and what
    read_call makes of it: request, reply_id and accepted."""
    out = []
    try:
        with open(path, "rb") as script:
            lines = script.read().split(b"\n")
    except OSError:
        return out
    for number, raw in enumerate(lines):
        waits = not raw.startswith(b"@send ")
        if raw.startswith(b"@") and waits or not raw:
            continue
        body = raw if waits else raw[len(b"@send "):]
        request, reply_id, accepted = read_call(body)
        out.append({"line": number, "raw": body, "request": request, "reply_id": reply_id, "accepted": accepted,
                    "waits": waits})
    return out


def replies_of(output):
    """Each reply a client printed, as (its id as JSON text, its object); a
    batch's reply gives one for each of its entries."""
    out = []
    for text in re.findall(r"^reply (.*)$", output, re.M):
        try:
            reply = json.loads(text)
        except ValueError:
            continue
        for entry in reply if isinstance(reply, list) else [reply]:
            if isinstance(entry, dict) and "id" in entry:
                out.append((json.dumps(entry["id"]), entry))
    return out


def last_sent(client, requests):
    """The place of the last line of a caller's script it surely or
    possibly sent: the line it waited on when it ended waiting (host-client
    names it), its last line when it ran its script to the end, else (it
    was cut off) the first line it waited on after the last one answered."""
    waited = re.search(r"^host-client: .*waiting for a reply to line (\d+)$|"
                       r"^host-client: a reply to line (\d+) did not come within", client.output, re.M)
    if waited:
        return int(waited.group(1) or waited.group(2)) - 1
    ended = re.search(r"^host-client: (the host said farewell|the connection closed)", client.output, re.M)
    if client.process.returncode in (0, 5) and not ended:
        return max((e["line"] for e in requests), default=-1)
    answered = {key for key, _ in replies_of(client.output)}
    last = max((e["line"] for e in requests if e["reply_id"] != "null" and e["reply_id"] in answered), default=-1)
    return next((e["line"] for e in requests if e["line"] > last and e["waits"]), float("inf"))


def ending_calls(round_dir, clients, places):
    """The calls of the round's callers that may end a session, that were
    sent and not refused: answered with a result, or sent without waiting
    (@send) and never answered, since the caller ended first (its script ran
    out, or it was cut off). As ("caller-N method", the sessions they
    named)."""
    out = []
    for name, client in sorted(clients.items()):
        if client.role != "caller":
            continue
        requests = script_requests(os.path.join(round_dir, name + ".in"))
        sent = last_sent(client, requests)
        replies = {}
        for key, reply in replies_of(client.output):
            replies.setdefault(key, []).append(reply)
        for entry in requests:
            request = entry["request"]
            if not entry["accepted"] or request.get("method") not in ENDING_METHODS or entry["line"] > sent:
                continue
            answers = replies.get(entry["reply_id"], [])
            if any("result" in reply for reply in answers) or not answers:
                out.append(("%s %s" % (name, request["method"]), sessions_named(request.get("params"), places)))
    return out


def unanswered_call(round_dir, name, client, asked):
    """The line of a caller's script it waited on in vain, when it ended so
    (not at its own deadline): the line host-client names, which it surely
    sent, as the entry script_requests gives. Any reply ends a wait, so no
    reply at all came in the wait's time. None when there is none or it may
    rightly wait: a call of WAITING_METHODS, or one a person of the round was
    asked to approve (ASKED, from "question structure ... method=M" lines).
    A line the host cannot take as a call is answered at once, with the
    refusal read_call foresees (its id null), and owes that answer too."""
    if client.process.returncode != 6:
        return None
    match = re.search(r"^host-client: a reply to line (\d+) did not come within", client.output, re.M)
    if not match:
        return None
    waited = next((e for e in script_requests(os.path.join(round_dir, name + ".in"))
                   if e["line"] == int(match.group(1)) - 1), None)
    if waited is None or waited["accepted"] and (waited["request"]["method"] in WAITING_METHODS or
                                                  waited["request"]["method"] in asked):
        return None
    return waited


def last_words(log):
    said = [line for line in log.splitlines() if line.startswith(("daemon:", "talvenrik-host:"))]
    return ascii(said[-1][:200]) if said else "none"


# The daemon's line when it cannot encode a pane's screen for a client.
UNSHOWN_LINE = re.compile(r"^daemon: .* cannot be shown to client \d+ \(binding \d+\): ")


def unshown_lines(log):
    return [line for line in log.splitlines() if UNSHOWN_LINE.search(line)]


def judge_between_rounds(status, log):
    """The findings of a daemon found ended before a round, after the last
    round's verdict saw it run. Nothing but the fuzzer acts between rounds,
    and it makes a new anchor session before it ends a round's programs, so
    no end there is by design."""
    return ["daemon-ended: between rounds, status %s; its last words: %s" % (status, last_words(log))]


def judge(found, options):
    """The round's findings, each "KIND: detail" with KIND a key of
    FINDINGS, and whether the daemon stopped as an idle daemon."""
    out = []

    def finding(kind, detail):
        out.append("%s: %s" % (kind, detail))

    for problem in found["sanitizer"]:
        finding("sanitizer", problem)
    # A pane whose screen cannot be encoded is one its clients stop seeing,
    # whatever else the round shows: the line is the finding.
    for line in unshown_lines(found["log"])[:3]:
        finding("pane-unshown", ascii(line[:300]))
    # The sessions the round's answered calls may have ended: those they
    # named (a session, or a pane, tab or window it was seen in).
    ended = set().union(*(named for _, named in found["ending_calls"]))
    if found["status"] is not None:
        # Exception: the daemon stops once its last session has ended, and
        # the round's calls may end every session, the anchor's too (their
        # parameters name small numbers, as the anchor's are). That end is
        # by design when the daemon ended with status 0, its log says it
        # stopped as an idle daemon, and a call of the round that may end a
        # session named the anchor's and was answered with a result.
        # Anything else is a finding. Either way the rest of the round, cut
        # short, is not judged but for its markers: a session whose marker
        # never showed had ended before the daemon could stop.
        idle = found["status"] == 0 and IDLE_STOP in found["log"] and found["anchor"] in ended
        if not idle:
            finding("daemon-ended", "status %s; its last words: %s; the anchor's session: %s; calls of the round "
                    "that may end a session: %s" % (
                        found["status"], last_words(found["log"]), found["anchor"],
                        ", ".join("%s (sessions %s)" % (call, sorted(named) or "none")
                                  for call, named in found["ending_calls"][:5]) or "none"))
        judge_markers(found, ended, finding)
        return out, idle
    zombies = [c for c in found["leftovers"] if c[1] == "Z"]
    if zombies:
        finding("unreaped", "%s" % zombies[:5])
    elif found["leftovers"]:
        finding("programs-running", "%s" % found["leftovers"][:5])
    if found["busy"] is not None and found["busy"] > 0.5:
        finding("busy", "%.0f%% of a core" % (found["busy"] * 100))
    if found["describe_ms"] is None:
        finding("slow", "no answer within %d ms in three tries" % options.describe_ms)
    if found["rss"] is not None:
        if found["peak"] > options.rss_mb:
            finding("memory", "%.0f MB over the bound of %d MB" % (found["peak"], options.rss_mb))
        # Exception: a crowd's lost connections each keep their place on
        # every pane for a resume, which takes room by design: there only
        # the bound holds.
        elif found["growth"] > options.growth_mb and not found["crowded"]:
            finding("memory", "grew by %.0f MB in the round, over the bound of %d MB" % (
                found["growth"], options.growth_mb))
    clients = found["clients"]
    for name, client in sorted(clients.items()):
        valid, welcomed, statuses = CLIENT_ROLES[client.role]
        if client.hung:
            finding("client-hung", "%s still ran %d s past its deadline" % (name, CLIENT_GRACE))
            continue
        if client.killed:
            continue
        if client.gave_up:
            finding("client-exit", "%s (%s): the round ended it: %s" % (name, client.role, client.gave_up))
            continue
        if welcomed and not re.search(r"^welcome ", client.output, re.M):
            finding("no-welcome", "%s: %s" % (name, client.why()))
        status = client.process.returncode
        farewell = client.farewell()
        if valid:
            for line in re.findall(r"^mirror-mismatch .*$", client.output, re.M)[:3]:
                finding("mirror-mismatch", "%s: %s" % (name, ascii(line[:300])))
            for code, reason in re.findall(r"^farewell code=(\d+) reason=(.*)$", client.output, re.M):
                # Exception: a resumed follower claims an effect cursor it
                # never saw (0), which the host may rightly refuse as
                # malformed.
                if int(code) in UNEARNED_FAREWELLS and not (client.role == "resumed" and code == "2"):
                    finding("unearned-farewell", "%s: code=%s reason=%s" % (name, code, ascii(reason[:200])))
        expected = status in statuses
        # Exception: a valid client's wait for its copy of a pane ends with
        # 6 and no word when the host said farewell meanwhile (the pane's
        # session ended); without a farewell, 6 means the host left it
        # waiting for an answer past its time-out.
        if valid and status == 6 and farewell is None:
            expected = False
        if not expected:
            finding("client-exit", "%s (%s) ended with status %s: %s" % (name, client.role, status, client.why()))
        if client.role == "caller" and status == 6:
            call = unanswered_call(found["round_dir"], name, client, found["asked"])
            if call is not None:
                finding("unanswered", "%s: line %d, owed %s: %s" % (
                    name, call["line"] + 1, "its reply" if call["accepted"] else
                    "a refusal with the id %s" % call["reply_id"], ascii(call["raw"][:300])))
    judge_markers(found, ended, finding)
    return out, False


def judge_markers(found, ended, finding):
    """A marker-missing finding for each pane whose program did not show
    its marker, unless an answered call of the round named its session."""
    clients = found["clients"]
    for index, marker in enumerate(found["markers"]):
        controller = clients.get("controller-%d" % index)
        if controller is None or controller.killed or controller.hung or \
                not re.search(r"^welcome ", controller.output, re.M):
            continue  # judged with the clients
        if re.search(r"^(metadata|structure) .*" + re.escape(marker), controller.output, re.M):
            continue
        # Exception: a call of the round may end the pane's session before
        # its program ran; the host then tells the controller farewell. The
        # call must have named that session.
        session = re.search(r"^welcome .* session=(\d+)", controller.output, re.M)
        if controller.farewell() == 0 and session and int(session.group(1)) in ended:
            continue
        finding("marker-missing", "pane %d (%s) never showed %s: %s" % (index, "controller-%d" % index, marker,
                                                                          controller.why()))


# What the round may leave a pane of a take-over round holding, as a
# finding names it.
HOLD_NAMES = {"hidden-block": "a placed block on the hidden alternate screen",
              "tmux": "tmux in control mode (tmux -CC)"}
# What a person does for the command a refusal names in backquotes, as the
# bytes the pane's program writes for it: printf writes its text; `clear`
# homes, erases the screen and the history; `reset` resets the terminal;
# detaching tmux's client makes tmux in control mode say %exit and end its
# DCS.
REMEDIES = [
    (re.compile(r"`printf '((?:[^'\\]|\\.)*)'`"), lambda match: printf_bytes(match.group(1))),
    (re.compile(r"`clear`"), lambda match: b"\x1b[H\x1b[2J\x1b[3J"),
    (re.compile(r"`reset`"), lambda match: b"\x1bc"),
    (re.compile(r"`tmux detach-client`"), lambda match: b"%exit\n\x1b\\"),
]


def printf_bytes(text):
    """The bytes printf writes for its format TEXT (without conversions)."""
    out = bytearray()
    at = 0
    while at < len(text):
        char = text[at]
        at += 1
        if char != "\\" or at >= len(text):
            out += char.encode()
            continue
        escape = text[at]
        at += 1
        if escape in "01234567":
            digits = escape
            while at < len(text) and len(digits) < (4 if escape == "0" else 3) and text[at] in "01234567":
                digits += text[at]
                at += 1
            out.append(int(digits, 8) & 0xFF)
        elif escape == "x":
            digits = ""
            while at < len(text) and len(digits) < 2 and text[at] in "0123456789abcdefABCDEF":
                digits += text[at]
                at += 1
            out += bytes([int(digits, 16)]) if digits else b"\\x"
        else:
            out += {"e": b"\x1b", "n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\", "a": b"\x07"}.get(
                escape, ("\\" + escape).encode())
    return bytes(out)


def remedy_of(line):
    """The bytes of the first command a refusal's words name that ends the
    hold, None when they name none the run knows."""
    found = [(match.start(), make(match)) for pattern, make in REMEDIES for match in [pattern.search(line)] if match]
    return min(found)[1] if found else None


def comeback_problem(output, screen):
    """What is wrong with an app's comeback after a take-over, from what it
    printed and the copy of the screen a reader of the pane holds; None
    when it was sent its pane and holds that copy."""
    status = re.search(r"^resumed-pane \S+ (\S+)$", output, re.M)
    copy = pane_views(output)["copy's screen"]
    # Exception: its record claims an effect cursor it never saw (0), which
    # the host may rightly refuse as malformed, as for a resumed follower.
    if copy is None and re.search(r"^farewell code=2 ", output, re.M):
        return None
    if copy is None:
        return "it was not sent its pane (%s); it said: %s" % (
            "its resume was %s" % status.group(1) if status else "no resume status", last_words_of(output))
    if screen is not None and copy != screen:
        at = next((i for i, (a, b) in enumerate(zip(copy, screen)) if a != b), min(len(copy), len(screen)))
        return "its copy differs from a reader's from character %d: %s where the reader has %s" % (
            at, ascii(copy[max(0, at - 40):at + 80]), ascii(screen[max(0, at - 40):at + 80]))
    return None


def last_words_of(output):
    words = re.findall(r"^host-client: (.*)$", output, re.M)
    return ascii(words[-1][:200]) if words else "(nothing)"
