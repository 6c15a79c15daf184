#!/bin/bash
# Rearranging a workspace while its panes print: a workspace of three panes,
# one running `yes` and one printing the date every 10 ms. The app reads the
# structure revision, and 150 ms later (its link to the host) swaps, zooms,
# balances or sets a divider with it: 30 such changes all go through at the
# first try, half of them on the revision of the record the app received
# after its own change before. A change of the structure, of a pane's title
# or of its size between the read and the call is refused as the guard
# intends, and only the pane that changed has a new revision; the printing
# panes keep theirs. A second, passive app gets the workspace's current
# record when it attaches and one record per change after it, and none
# while the first subscribes 50 times with nothing changed.
#
# usage: printing_structure_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home printing-structure

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

python3 - "$host" "$client" "$work" "$wait_deadline" <<'EOS' || failures=$((failures + 1))
import json
import subprocess
import sys
import threading
import time

host, client, work, deadline = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
waited_ms = deadline * 1000
STRUCTURE_CHANGED = "the target's structure changed; refresh and confirm the current target before changing it"
# What stands for the app's link to the host: the time between reading the
# revision and the call that names it.
LINK_SECONDS = 0.15
failures = []


class Stop(Exception):
    pass


class App:
    """A script client as the person's app: lines are written to it as the
    test goes, and a thread keeps what it prints."""

    def __init__(self, name, *greet):
        self.name = name
        self.log = open(f"{work}/{name}.out", "w", encoding="utf-8")
        self.process = subprocess.Popen(
            [client, "--via-attach", host, "--timeout", "30000", "script", *greet], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=open(f"{work}/{name}.err", "w"), text=True, bufsize=1)
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        self.calls = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.log.write(line)
            self.log.flush()
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def count(self):
        with self.changed:
            return len(self.lines)

    def wait_line(self, holds, start, what):
        """The index of the first line from `start` on for which `holds` is true."""
        until = time.monotonic() + deadline
        with self.changed:
            while True:
                for index in range(start, len(self.lines)):
                    if holds(self.lines[index]):
                        return index
                left = until - time.monotonic()
                if self.ended or left <= 0:
                    ended = " (the client ended: " + open(f"{work}/{self.name}.err").read().strip() + ")"
                    raise Stop(f"{self.name}: no {what} within {deadline} s" + (ended if self.ended else ""))
                self.changed.wait(left)

    def write(self, line):
        try:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            raise Stop(f"{self.name}: the client had ended")

    def call(self, method, params):
        """The whole reply to the call."""
        self.calls += 1
        number = self.calls
        start = self.count()
        self.write(json.dumps({"jsonrpc": "2.0", "id": number, "method": method, "params": params}))
        index = self.wait_line(lambda line: line.startswith("reply "), start, f"reply to {method}")
        reply = json.loads(self.lines[index][len("reply "):])
        if reply.get("id") != number:
            raise Stop(f"{self.name}: the reply to {method} came with id {reply.get('id')}, not {number}")
        return reply

    def result(self, method, params):
        reply = self.call(method, params)
        if "error" in reply:
            raise Stop(f"{method} {json.dumps(params)}: {reply['error']['message']}")
        return reply["result"]

    def records(self, start=0):
        """The structure records of workspace 1 printed from line `start` on."""
        with self.changed:
            lines = self.lines[start:]
        found = []
        for line in lines:
            if line.startswith("structure "):
                record = json.loads(line[len("structure "):])
                if record["workspace"] == 1 and not record["removed"]:
                    found.append(record)
        return found

    def stop(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.kill()
        self.process.wait()


def number(identity):
    return int(identity.split(":")[1])


def subscribe(app):
    """Workspace 1's structure revision, as "structureRevisions" lines up with
    "workspaces", and each session's pane revision."""
    snapshot = app.result("host.sessions.subscribe", {})
    revision = snapshot["structureRevisions"][snapshot["workspaces"].index(1)]
    return revision, {entry["session"]: entry["revision"] for entry in snapshot["paneRevisions"]}


def record_after(app, start, revision):
    """The first record of workspace 1 from line `start` on that is newer
    than `revision`; the app is told to print until one came."""
    while True:
        newer = [record for record in app.records(start) if record["revision"] > int(revision)]
        if newer:
            return newer[0]
        seen = app.count()
        app.write(f'@until-line {waited_ms} "workspace":1,')
        app.wait_line(lambda line: line.startswith('structure {"workspace":1,'), seen, "structure record")


def refused(app, method, params, revision, what):
    reply = app.call(method, dict(params, expectedRevision=revision))
    error = reply.get("error", {})
    if error.get("code") != -32002 or error.get("message") != STRUCTURE_CHANGED:
        failures.append(f"{method} on a revision read before {what}: {json.dumps(reply)}, not refused with -32002")


def moved(before, after):
    return sorted(session for session in after if after[session] != before.get(session))


app = App("app", "--target", "workspace")
passive = None
try:
    # Three panes: pane 1 a quiet shell, pane 2 `yes`, pane 3 the date every
    # 10 ms (each typed as `$((6*7))` so the echo of the typing does not
    # hold what the wait looks for).
    app.write(f"@until-line {waited_ms} pane-bound 1")
    pane2 = number(app.result("workspace.split", {"pane": 1, "orientation": "vertical", "ratio": 0.5})["pane"])
    app.write(f"@until-line {waited_ms} pane-bound 2")
    pane3 = number(app.result("workspace.split", {"pane": pane2, "orientation": "horizontal", "ratio": 0.5})["pane"])
    app.write(f"@until-line {waited_ms} pane-bound 3")
    app.write(r"@text 2 exec yes yes-$((6*7))\r")
    app.write(r"@text 3 exec sh -c 'while :; do echo tick-$((6*7)); date; sleep 0.01; done'\r")
    app.write(f"@until-screen {waited_ms} 2 yes-42")
    app.write(f"@until-screen {waited_ms} 3 tick-42")

    # The passive app gets the current record when it attaches: it lists the
    # passive app among the panes' clients, so it is a new revision.
    passive = App("passive", "--target", "workspace", "--session", "1")
    passive.write("@wait 600000")
    first = passive.wait_line(lambda line: line.startswith('structure {"workspace":1,'), 0, "record on attaching")
    until = time.monotonic() + deadline
    while True:
        revision, _ = subscribe(app)
        held = passive.records()
        if held and held[-1]["revision"] == int(revision):
            break
        if time.monotonic() >= until:
            raise Stop(f"the passive app's records {[r['revision'] for r in held]} never reached revision {revision}")
        time.sleep(0.05)

    # Nothing changes while the app subscribes 50 times: the same revision
    # each time, the printing panes' revisions stay, and the passive app gets
    # no record until the next change.
    quiet_start = passive.count()
    revision, panes_before = subscribe(app)
    for _ in range(50):
        again, panes = subscribe(app)
        if again != revision:
            failures.append(f"the structure revision went from {revision} to {again} with nothing changed")
            revision = again
    if moved(panes_before, panes):
        failures.append(f"the pane revisions of sessions {moved(panes_before, panes)} moved while their panes "
                        f"only printed: {panes_before} then {panes}")
    app.result("divider.setRatio", {"window": 1, "tab": 1, "path": [], "ratio": 0.4, "expectedRevision": revision})
    changed, _ = subscribe(app)
    record_after(passive, quiet_start, revision)
    got = [record["revision"] for record in passive.records(quiet_start)]
    if got[:1] != [int(changed)]:
        failures.append(f"around 50 subscriptions and one change the passive app got records {got}, "
                        f"not one of revision {changed}")

    # 30 changes, each 150 ms after reading the revision: on even turns from
    # host.sessions.subscribe, on odd ones from the record the app received
    # after its own change before.
    turns = [("pane.swap", {"window": 1, "pane": pane2, "target": pane3}),
             ("pane.zoom", {"pane": 1, "state": "zoomed"}),
             ("pane.zoom", {"pane": 1, "state": "unzoomed"}),
             ("divider.setRatio", {"window": 1, "tab": 1, "path": [], "ratio": 0.3}),
             ("tab.balance", {"window": 1, "tab": 1})]
    changes_start = passive.count()
    received = None
    succeeded = 0
    for turn in range(30):
        method, params = turns[turn % len(turns)]
        revision = subscribe(app)[0] if turn % 2 == 0 or received is None else str(received)
        time.sleep(LINK_SECONDS)
        start = app.count()
        reply = app.call(method, dict(params, expectedRevision=revision))
        if "error" in reply:
            failures.append(f"turn {turn + 1}, {method} on revision {revision} read 150 ms before: "
                            f"{reply['error']['message']}")
            received = None
            continue
        succeeded += 1
        received = record_after(app, start, revision)["revision"]
    if succeeded == 30:
        final, _ = subscribe(app)
        record_after(passive, changes_start, int(final) - 1)
        got = [record["revision"] for record in passive.records(changes_start)]
        if got != sorted(set(got)) or len(got) > 30 or got[-1] != int(final):
            failures.append(f"over 30 changes the passive app got records {got}: not each revision once, "
                            f"ending at {final}")

    # A change between the read and the call is refused: of the structure,
    # of pane 1's title, of pane 1's size; only pane 1's revision moves.
    revision, _ = subscribe(app)
    app.result("divider.setRatio", {"window": 1, "tab": 1, "path": [], "ratio": 0.6, "expectedRevision": revision})
    refused(app, "pane.swap", {"window": 1, "pane": pane2, "target": pane3}, revision, "a divider moved")

    revision, before = subscribe(app)
    app.write(r"@text 1 printf '\\033]2;renamed-%s\\007' $((6*7))\r")
    app.write(f'@until-line {waited_ms} "title":"renamed-42"')
    refused(app, "pane.zoom", {"pane": pane2, "state": "zoomed"}, revision, "a pane's title changed")
    _, after = subscribe(app)
    if moved(before, after) != [1]:
        failures.append(f"a title set in pane 1 moved the revisions of sessions {moved(before, after)}: "
                        f"{before} then {after}")

    revision, before = subscribe(app)
    app.write("@viewport 1 20 70")
    app.write(f'@until-screen {waited_ms} 1 "rows":20,"columns":70')
    refused(app, "tab.balance", {"window": 1, "tab": 1}, revision, "a pane's size changed")
    _, after = subscribe(app)
    if moved(before, after) != [1]:
        failures.append(f"pane 1's new size moved the revisions of sessions {moved(before, after)}: "
                        f"{before} then {after}")
except Stop as stop:
    failures.append(str(stop))
finally:
    app.stop()
    if passive is not None:
        passive.stop()
for line in app.lines + (passive.lines if passive else []):
    if line.startswith("farewell"):
        failures.append(f"the host said farewell: {line}")
        break
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
EOS

[ $failures = 0 ] && echo "printing structure from outside: all passed"
[ $failures = 0 ]
