#!/usr/bin/env python3
"""Changes a real host's workspace structure from outside, as the person's
app does through --attach, one call per connection, and writes what was
sent and answered as a transcript for check_reply_schemas.py. Every call of
the sequence must succeed: each names objects the calls before it made.

usage: tree_replies_from_outside.py HOST_EXECUTABLE HOST_CLIENT TRANSCRIPT
The environment holds the private home of the calling test.
"""
import json
import subprocess
import sys

host, client, transcript_path = sys.argv[1:4]
transcript = open(transcript_path, "w", encoding="utf-8")
failures = []


def call(method, params=None):
    request = {"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}}
    run = subprocess.run([client, "--via-attach", host, "--timeout", "20000", "call", method,
                          json.dumps(params or {}), "--target", "control"],
                         capture_output=True, text=True, timeout=60)
    transcript.write("--- " + method + "\n> " + json.dumps(request) + "\n" + run.stdout)
    for line in run.stdout.splitlines():
        if line.startswith("reply "):
            reply = json.loads(line[len("reply "):])
            if "error" in reply:
                failures.append(f"{method} {json.dumps(params)}: {reply['error']['message']}")
                return None
            return reply["result"]
    failures.append(f"{method}: no reply ({run.stderr.strip()})")
    return None


def structural(method, params):
    """A structural change names the structure revision it was decided on."""
    snapshot = call("host.sessions.subscribe") or {"structureRevisions": ["0"]}
    return call(method, dict(params, expectedRevision=snapshot["structureRevisions"][0]))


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

transcript.close()
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
