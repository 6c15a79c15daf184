#!/usr/bin/env python3
"""Changes a real host's workspace structure from outside, as the person's
app does through --attach, over one connection, and writes what was sent and
answered as a transcript for check_reply_schemas.py. Every call of the
sequence must succeed: each names objects the calls before it made.

usage: tree_replies_from_outside.py HOST_EXECUTABLE HOST_CLIENT TRANSCRIPT
The environment holds the private home of the calling test.
"""
import json
import os
import subprocess
import sys
import time

host, client, transcript_path = sys.argv[1:4]
transcript = open(transcript_path, "w", encoding="utf-8")
transcript.write("--- tree changes\n")
failures = []
# The suite's one deadline for a condition (outside_common.sh).
WAIT_SECONDS = int(os.environ.get("TALVENRIK_TEST_WAIT_SECONDS", "60"))
# One script client for the whole sequence: it reads each request as it is
# written and prints the reply before the next is written, so each call can
# name what the replies before it made.
session = subprocess.Popen([client, "--via-attach", host, "--timeout", "20000", "script", "--target", "control"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           bufsize=1)
next_id = 0


def call(method, params=None, refused=None):
    """The call's result, or None with the failure noted. A refusal whose
    message is `refused` is handed back as {"refused": message} instead."""
    global next_id
    next_id += 1
    request = {"jsonrpc": "2.0", "id": next_id, "method": method, "params": params or {}}
    transcript.write("> " + json.dumps(request) + "\n")
    try:
        session.stdin.write(json.dumps(request) + "\n")
        session.stdin.flush()
    except BrokenPipeError:
        failures.append(f"{method}: the client had ended")
        return None
    for line in session.stdout:
        transcript.write(line)
        if line.startswith("reply "):
            reply = json.loads(line[len("reply "):])
            if "error" in reply:
                if refused is not None and reply["error"]["message"] == refused:
                    return {"refused": refused}
                failures.append(f"{method} {json.dumps(params)}: {reply['error']['message']}")
                return None
            return reply["result"]
    failures.append(f"{method}: no reply (the client ended: {session.stderr.read().strip()})")
    return None


STRUCTURE_CHANGED = "the target's structure changed; refresh and confirm the current target before changing it"


def structural(method, params):
    """A structural change names the structure revision of workspace 1 it
    was decided on, the entry of "structureRevisions" at the index of 1 in
    "workspaces". What the host says of a pane moves the revision too (the
    structure record carries each pane's revision), so while the new panes'
    shells still start (their foreground program, their directory) it may
    move between the subscription and the call: the call is then refused,
    and made again on a fresh revision, as the app does, until one
    deadline."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        snapshot = call("host.sessions.subscribe") or {}
        workspaces = snapshot.get("workspaces", [])
        revision = snapshot["structureRevisions"][workspaces.index(1)] if 1 in workspaces else "0"
        result = call(method, dict(params, expectedRevision=revision), refused=STRUCTURE_CHANGED)
        if not (isinstance(result, dict) and result.get("refused")):
            return result
        if time.monotonic() >= deadline:
            failures.append(f"{method} {json.dumps(params)}: the structure kept changing for {WAIT_SECONDS} s")
            return None


def number(identity):
    return int(identity.split(":")[1]) if identity else 0


# Workspace 1 holds window 1 with tab 1 and pane 1 (made by the caller).
added = call("workspace.addTab", {"window": 1}) or {}
tab2, pane2 = number(added.get("tab")), number(added.get("pane"))
split = call("workspace.split", {"pane": pane2, "orientation": "vertical", "ratio": 0.5}) or {}
pane3 = number(split.get("pane"))
renamed = call("workspace.rename", {"workspace": 1, "name": "api"})
# Of these replies only the rename's names a workspace; it names the one
# renamed.
if renamed is not None and renamed.get("workspace") != "workspace:1":
    failures.append(f"workspace.rename named {renamed.get('workspace')!r}, not the workspace it renamed")
call("tab.rename", {"tab": tab2, "name": "tests"})
call("label.set", {"object": f"pane:{pane2}", "label": "logs"})
call("tags.set", {"object": f"tab:{tab2}", "tags": ["build", "ci", "build"]})
call("window.activate", {"window": 1})
call("tab.activate", {"tab": tab2})
call("pane.focus", {"pane": pane2})
structural("pane.zoom", {"pane": pane2, "state": "zoomed"})
structural("pane.zoom", {"pane": pane2, "state": "unzoomed"})
structural("window.moveFocus", {"window": 1, "pane": pane2, "direction": "right"})
structural("pane.swap", {"window": 1, "pane": pane2, "target": pane3})
structural("pane.move", {"window": 1, "pane": pane2, "target": pane3, "orientation": "horizontal", "side": "before"})
structural("tab.balance", {"window": 1, "tab": tab2})
structural("pane.adjustRatio", {"window": 1, "tab": tab2, "pane": pane2, "direction": "down", "step": 0.1})
structural("divider.setRatio", {"window": 1, "tab": tab2, "path": [], "ratio": 0.25})
extracted = structural("pane.extractTab", {"window": 1, "pane": pane3}) or {}
tab3 = number(extracted.get("tab"))
structural("pane.moveToTab", {"window": 1, "pane": pane3, "tab": tab2, "target": pane2, "orientation": "vertical",
                              "side": "after", "insertTarget": "pane"})
alone = structural("pane.extractWindow", {"window": 1, "pane": pane3}) or {}
window2, tab4 = number(alone.get("window")), number(alone.get("tab"))
structural("tab.moveToPane", {"window": window2, "tab": tab4, "target": pane2, "orientation": "horizontal",
                              "side": "before", "insertTarget": "root"})
moved = structural("pane.moveToNewTab", {"window": 1, "pane": pane3, "targetWindow": 1}) or {}
tab5 = number(moved.get("tab"))
call("tab.move", {"tab": tab5, "window": 1, "index": 0})
window3 = number((structural("tab.extractWindow", {"window": 1, "tab": tab5}) or {}).get("window"))
opened = structural("workspace.addWindow", {"window": 1, "pane": pane2}) or {}
call("workspace.closePane", {"pane": number(opened.get("pane"))})
call("workspace.closeTab", {"tab": tab2})
structural("window.close", {"window": window3})

session.stdin.close()
try:
    status = session.wait(timeout=60)
except subprocess.TimeoutExpired:
    session.kill()
    status = "no end within 60 s"
# The client ends with 5 when a reply was an error; the refusals that were
# made again are the only errors allowed.
said = session.stderr.read().strip()
if status != 0 and not failures and not (status == 5 and said.endswith(STRUCTURE_CHANGED)):
    failures.append(f"the script client ended with {status}: {said}")
transcript.close()
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
