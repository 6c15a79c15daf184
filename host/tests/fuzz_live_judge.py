#!/usr/bin/env python3
"""The live fuzzer's judge, on rounds whose evidence is laid out by hand,
and on a round it replays against the real executables.

By hand, each case a caller's script and what host-client printed of it:
  - a caller that waited in vain after the host had answered a line it
    cannot read (a lone surrogate escape, a line cut short, a batch) with
    the id-null refusal, while it rightly waits for a paste's bytes, is no
    finding; one that waited in vain on a call the host owes at once is,
    and so is one whose unreadable line went unanswered;
  - a daemon log that says a pane cannot be shown to a client is a
    finding, whatever else the round shows; other lines of the daemon
    about a pane are not;
  - a take-over refusal's words give the bytes of the first command they
    name that ends the hold (printf's text, `clear`, `reset`, tmux's
    detach), or none;
  - an app that came back after a take-over without a copy of its pane,
    or with one other than a reader's, is a finding, unless the host
    refused its record as malformed;
  - a pane whose session a caller's workspace.closeTab ended, sent without
    waiting for its reply as the caller's script ran out, shows no marker
    and is no finding; the same call answered with an error, or never sent
    since the caller was cut off before it, leaves the missing marker a
    finding.
Replayed: a caller on a real pane sends a line with a lone surrogate
escape, then a paste whose bytes never come; the run must be clean.

usage: fuzz_live_judge.py FUZZ_LIVE [HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP]
"""

import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import types

fuzz_path = sys.argv[1]
loader = importlib.machinery.SourceFileLoader("fuzz_live", fuzz_path)
spec = importlib.util.spec_from_loader("fuzz_live", loader)
fuzz = importlib.util.module_from_spec(spec)
loader.exec_module(fuzz)
failures = []


def call(ident, method, params=None):
    return json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params or {}})


PASTE = call("paste-9", "paste.push", {"pane": 1, "mime": "text/plain", "bytes": 2, "sha256": "a" * 64})
SURROGATE = '{"jsonrpc": "2.0", "id": 3, "method": "tab.rename", "params": {"name": "\\ud83d"}}'
CUT = call(4, "host.describe")[:25]
BATCH = "[" + call(5, "host.describe") + "," + call(6, "host.describe") + "]"
NULL_REPLY = 'reply {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}}'


def reply(ident, result=True):
    body = {"result": {}} if result else {"error": {"code": -32003, "message": "not found"}}
    return "reply " + json.dumps(dict({"jsonrpc": "2.0", "id": ident}, **body))


def judged(folder, clients_spec, markers=(), places_text="", log=""):
    """The judge's findings for clients given as {name: (role, status,
    script lines, output)}."""
    clients = {}
    for name, (role, status, lines, output) in clients_spec.items():
        with open(os.path.join(folder, name + ".in"), "w", encoding="utf-8") as script:
            script.write("".join(line + "\n" for line in lines))
        client = fuzz.Client(types.SimpleNamespace(returncode=status), role, 60, os.path.join(folder, name + ".out"))
        client.output = output
        clients[name] = client
    places = fuzz.session_places([places_text] + [c.output for c in clients.values()])
    found = {"sanitizer": [], "status": None, "leftovers": [], "busy": 0.0, "describe_ms": 1.0, "rss": None,
             "clients": clients, "markers": list(markers), "round_dir": folder, "asked": set(), "anchor": 1,
             "ending_calls": fuzz.ending_calls(folder, clients, places), "crowded": False, "log": log}
    problems, _ = fuzz.judge(found, types.SimpleNamespace(describe_ms=1000, rss_mb=1536, growth_mb=768))
    return problems


def waited_in_vain(line):
    return "host-client: a reply to line %d did not come within 5000 ms\n" % line


# (what, script lines, what it printed, its status, the finding kinds expected)
CALLERS = [
    ("a lone surrogate escape answered with id null, then a paste that waits",
     [call(2, "host.describe"), SURROGATE, PASTE], [reply(2), NULL_REPLY, waited_in_vain(3)], 6, []),
    ("a line cut short answered with id null, then a paste that waits",
     ["@send " + CUT, PASTE], [NULL_REPLY, waited_in_vain(2)], 6, []),
    ("a batch answered with one id-null refusal, then a paste that waits",
     [BATCH, PASTE], [NULL_REPLY, waited_in_vain(2)], 6, []),
    ("a paste that waits after calls answered out of turn",
     ["@send " + call(2, "host.describe"), SURROGATE, "@wait 10", PASTE], [reply(2), NULL_REPLY, waited_in_vain(4)],
     6, []),
    ("a call owed at once, unanswered after an id-null refusal",
     [SURROGATE, call(7, "host.describe"), PASTE], [NULL_REPLY, waited_in_vain(2)], 6, ["unanswered"]),
    ("a lone surrogate escape left unanswered",
     [call(2, "host.describe"), SURROGATE, PASTE], [reply(2), waited_in_vain(2)], 6, ["unanswered"]),
    ("a paste that waits until the run's deadline",
     [PASTE], ["host-client: the run's deadline passed while waiting for a reply to line 1\n"], 6, []),
]

STRUCTURE = 'structure {"workspace":5,"panes":[{"pane":5,"session":5,"window":5,"tab":5}]}\n'
CONTROLLER = ("welcome role=driver admitted=yes kind=workspace session=5 workspace=5\n" + STRUCTURE +
              "pane-bound 1 05\nfarewell code=0 reason=\nhost-client: the host said farewell: The connection ended.\n")
CLOSE = "@send " + call(51, "workspace.closeTab", {"tab": 5})
CUT_OFF = "farewell code=0 reason=\nhost-client: the host said farewell: The connection ended.\n"
# (what, the caller's script, what it printed, its status, the finding kinds expected)
MARKERS = [
    ("closeTab sent as the script ran out, its reply never read",
     [call(2, "host.describe"), CLOSE], [reply(2), "host-client: 1 reply was an error\n"], 5, []),
    ("closeTab answered with a result", [CLOSE, call(3, "host.describe")], [reply(51), reply(3)], 0, []),
    ("closeTab refused", [CLOSE, call(3, "host.describe")], [reply(51, False), reply(3)], 5, ["marker-missing"]),
    ("cut off before it sent closeTab",
     [call(2, "host.describe"), call(3, "host.describe"), CLOSE], [reply(2), CUT_OFF], 1, ["marker-missing"]),
]

# (what, the daemon's log of the round, the finding kinds expected)
LOGS = [
    ("a pane that cannot be shown",
     "daemon: pane 3 (session 4) cannot be shown to client 7 (binding 1): its characters could not be listed\n",
     ["pane-unshown"]),
    ("a pane's screen shown, its client diverged and resynchronised",
     "daemon: client 2 diverged at generation 9: the first row it built differently is 0\n", []),
]

SAID = "talvenrik-host: pane 2 of workspace 1 (session 3, running python3) "
# (what, a refusal's words, the bytes of what ends the hold, or None)
REFUSALS = [
    ("clear", SAID + "holds a placed block (OSC 7404), ...; delete the block, or clear the screen (`clear` in that "
     "pane), then start the take-over again", b"\x1b[H\x1b[2J\x1b[3J"),
    ("printf before clear", SAID + "holds ...; (`printf '\\033[?1049h\\e[2J\\x1b[?1049l\\n'` in that pane) or "
     "`clear`", b"\x1b[?1049h\x1b[2J\x1b[?1049l\n"),
    ("tmux", SAID + "runs tmux in control mode (tmux -CC), ...; detach tmux (`tmux detach-client` from another "
     "pane) and attach it again", b"%exit\n\x1b\\"),
    ("nothing to do", SAID + "stopped inside an unfinished control sequence; wait", None),
]
SCREEN = 'screen 1 {"generation":4,"rows":1,"columns":2,"text":"ab"}'
# (what, what the comeback printed, the reader's copy of the screen, whether that is a finding)
COMEBACKS = [
    ("sent its pane", "welcome x\nresumed-pane 30 afresh\n" + SCREEN + "\n", SCREEN, False),
    ("told afresh and sent nothing", "welcome x\nresumed-pane 30 afresh\nhost-client: a checkpoint of pane "
     "binding 1 did not come\n", SCREEN, True),
    ("sent another copy", "welcome x\nresumed-pane 30 resumed\n" + SCREEN.replace("ab", "ax") + "\n", SCREEN,
     True),
    ("its record refused", "farewell code=2 reason=malformed\n", SCREEN, False),
]


def check_by_hand():
    for what, lines, printed, status, expected in CALLERS:
        with tempfile.TemporaryDirectory() as folder:
            problems = judged(folder, {"caller-0": ("caller", status, lines, "welcome x\n" + "\n".join(printed))})
            kinds = sorted(p.split(":")[0] for p in problems)
            if kinds != sorted(expected):
                failures.append("%s: found %s, not %s" % (what, problems or "nothing", expected or "nothing"))
    for what, lines, printed, status, expected in MARKERS:
        with tempfile.TemporaryDirectory() as folder:
            problems = judged(folder, {"controller-0": ("controller", 1, [], CONTROLLER),
                                       "caller-0": ("caller", status, lines, "welcome x\n" + "\n".join(printed))},
                              markers=["fuzz-live-1-0-0"])
            kinds = sorted(p.split(":")[0] for p in problems)
            if kinds != sorted(expected):
                failures.append("%s: found %s, not %s" % (what, problems or "nothing", expected or "nothing"))
    for what, log, expected in LOGS:
        with tempfile.TemporaryDirectory() as folder:
            problems = judged(folder, {}, log=log)
            kinds = sorted(p.split(":")[0] for p in problems)
            if kinds != sorted(expected):
                failures.append("%s: found %s, not %s" % (what, problems or "nothing", expected or "nothing"))

    for what, line, expected in REFUSALS:
        if fuzz.remedy_of(line) != expected:
            failures.append("refusal %s: remedy %r, not %r" % (what, fuzz.remedy_of(line), expected))
    for what, output, screen, problem in COMEBACKS:
        said = fuzz.comeback_problem(output, fuzz.pane_views(screen)["copy's screen"])
        if (said is not None) != problem:
            failures.append("comeback %s: %s" % (what, said or "no finding"))


def check_replayed(host, client, catalogue):
    """A round of one pane whose caller, on the pane as its app, sends a
    line with a lone surrogate escape and then a paste whose bytes never
    come: the host answers the first with id null at once and holds the
    paste; the run is clean."""
    with tempfile.TemporaryDirectory() as folder:
        plan = fuzz.make_plan(7, 0, 10, 1, ["host.describe"], {}, folder, crowds=False)
        plan["panes"] = plan["panes"][:1]
        plan["markers"] = plan["markers"][:1]
        plan["panes"][0]["followers"] = []
        # The pane's program writes its output and then lingers for 15 s,
        # past the caller's wait for the paste's reply.
        plan["panes"][0]["controller"] = [re.sub(r"exec .*\\n$", "exec {python} {self} --play {dir}/pane-0.bin "
                                                 "linger 15000 40\\\\n", line)
                                          for line in plan["panes"][0]["controller"]]
        plan["callers"] = [{"target": "session", "pane": 0, "lines": [SURROGATE, PASTE]}]
        plan["raw"] = []
        finding = os.path.join(folder, "finding")
        os.makedirs(finding)
        with open(os.path.join(finding, "plan.json"), "w") as out:
            json.dump(dict(plan, files=sorted(plan["files"])), out)
        for name, data in plan["files"].items():
            with open(os.path.join(finding, name), "wb") as out:
                out.write(data)
        run = subprocess.run([sys.executable, fuzz_path, "--replay", finding, "--host", host, "--client", client,
                              "--catalogue", catalogue, "--describe-ms", "3000", "--out", os.path.join(folder, "out"),
                              "--keep"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        said = run.stdout.decode("utf-8", "replace")
        callers = [os.path.join(root, name) for root, _, names in os.walk(os.path.join(folder, "out"))
                   for name in names if name == "caller-0.out"]
        printed = open(callers[0], errors="replace").read() if callers else ""
        if run.returncode != 0:
            failures.append("the replayed round with a lone surrogate escape ended with %d: %s" % (
                run.returncode, said[-1500:]))
        elif '"id":null' not in printed or "a reply to line 2 did not come within" not in printed:
            failures.append("the replayed caller did not see the id-null refusal and then wait on the paste: %s" %
                            printed[-1500:])


check_by_hand()
if len(sys.argv) >= 5:
    check_replayed(*sys.argv[2:5])
for failure in failures:
    print("FAIL: " + failure)
print("fuzz-live judge: %s" % ("ok" if not failures else "%d failure(s)" % len(failures)))
sys.exit(1 if failures else 0)
