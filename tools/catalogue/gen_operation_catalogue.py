#!/usr/bin/env python3
"""Writes rpc/operation_catalogue_rows.inc, the rows of the operation catalogue.

The rows are kept here as Python data so that every schema and example is
written once, in one shape, and comes out as compact JSON text. Run it from
the repository root after changing a row:
    python3 tools/catalogue/gen_operation_catalogue.py
With --check it writes nothing and fails when the committed file differs.
"""
import json
import pathlib
import sys

U32 = 4294967295
LINE = 9007199254740991


def integer(lo=None, hi=None, description=None):
    s = {"type": "integer"}
    if lo is not None:
        s["minimum"] = lo
    if hi is not None:
        s["maximum"] = hi
    if description:
        s["description"] = description
    return s


def number(lo=0, hi=1):
    return {"type": "number", "minimum": lo, "maximum": hi}


def string(lo=None, hi=None):
    s = {"type": "string"}
    if lo is not None:
        s["minLength"] = lo
    if hi is not None:
        s["maxLength"] = hi
    return s


def exact(n):
    return string(n, n)


def one_of(*words):
    return {"type": "string", "enum": list(words)}


BOOL = {"type": "boolean"}
HANDLE = integer(1, U32)
APP_HANDLE = integer(0, U32)
DECIMAL = string(1, 20)
IDENTITY = string(1, 40)


def array(items, lo=None, hi=None):
    s = {"type": "array", "items": items}
    if lo is not None:
        s["minItems"] = lo
    if hi is not None:
        s["maxItems"] = hi
    return s


def obj(required=(), optional=(), closed=True):
    """An object schema; `required` and `optional` are (name, schema) pairs."""
    props = {}
    for name, schema in list(required) + list(optional):
        props[name] = schema
    s = {"type": "object", "properties": props, "required": [n for n, _ in required]}
    if closed:
        s["additionalProperties"] = False
    return s


def req(**members):
    return list(members.items())


NO_PARAMS = obj()
OK_RESULT = obj(req(ok=BOOL))

SURFACE_APP, SURFACE_MCP, SURFACE_VERB, SURFACE_HOST = "app", "mcp", "verb", "host"
ALL, NOT_VIEWER, PEOPLE, OWNER_DRIVER, NONE = 0x0F, 0x0B, 0x07, 0x03, 0x00
OBSERVE, DRIVE, CONTROL, REGION, NEW, FILE, MANAGE = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40
PANE, HOST, CONNECTION = 0, 1, 2

rows = []


def row(name, surface, kind, description, params, result, example_params, example_result, *,
        group=0, verb="", roles=NONE, scope=OBSERVE, target=PANE, local=0, host=False):
    rows.append(dict(name=name, surface=surface, kind=kind, group=group, verb=verb, description=description,
                     params=params, result=result, example={"params": example_params, "result": example_result},
                     roles=roles, scope=scope, target=target, local=local, host=host))


# The app's control methods: window and pane are optional, 0 meaning the current one.
WINDOW_PANE = [("window", APP_HANDLE), ("pane", APP_HANDLE)]

row("ping", SURFACE_APP, 2,
    "Answers with the server's name and the control methods it serves, without touching any window.",
    NO_PARAMS, obj(req(name=string(1, 64), methods=array(string(1, 64)))),
    {}, {"name": "talvenrik-control", "methods": ["ping", "ls"]}, group=1)
row("initialize", SURFACE_APP, 2,
    "Opens a control session and reports the server's name, version and protocol; a client's handshake fields "
    "are accepted and read by nothing.",
    {"type": "object"},
    obj(req(name=string(1, 64), version=string(1, 32), protocol=integer(1, U32)), closed=False),
    {"client": "my-script"}, {"name": "talvenrik-control", "version": "0.2.0", "protocol": 1}, group=1)
row("list", SURFACE_APP, 2,
    "Lists the app's windows with their tabs and panes.",
    NO_PARAMS,
    obj(req(windows=array(obj(req(window=HANDLE, tabs=integer(0, 32))))), closed=False),
    {}, {"windows": [{"window": 1, "tabs": 2}]}, group=2)
row("describe", SURFACE_APP, 2,
    "Describes one window or pane: its title, size and working directory.",
    obj(optional=WINDOW_PANE),
    obj(req(window=HANDLE, pane=HANDLE, title=string(0, 4096), rows=integer(1, 1000), columns=integer(1, 1000)),
        closed=False),
    {"pane": 3}, {"window": 1, "pane": 3, "title": "build", "rows": 24, "columns": 80}, group=3)
row("ls", SURFACE_APP, 2,
    "Lists the panes of a window, or of every window, with their titles.",
    obj(optional=[("window", APP_HANDLE)]),
    obj(req(panes=array(obj(req(window=HANDLE, pane=HANDLE, title=string(0, 4096))))), closed=False),
    {}, {"panes": [{"window": 1, "pane": 1, "title": "shell"}]}, group=4)
row("focus", SURFACE_APP, 2,
    "Brings a window forward and gives the keyboard to one of its panes.",
    obj(optional=WINDOW_PANE), OK_RESULT, {"window": 1, "pane": 2}, {"ok": True}, group=4)
row("send-text", SURFACE_APP, 2,
    "Types text into a pane as if it had been pasted.",
    obj(req(text=string(0, 1048576)), WINDOW_PANE), obj(req(bytes=integer(0, 1048576))),
    {"pane": 1, "text": "make\n"}, {"bytes": 5}, group=5)
row("get-text", SURFACE_APP, 2,
    "Reads the text a pane shows on its screen.",
    obj(optional=WINDOW_PANE), obj(req(text=string(0, 16777216))),
    {"pane": 1}, {"text": "$ make\nok\n"}, group=6)
row("new-window", SURFACE_APP, 2,
    "Opens a new window with one shell.",
    obj(optional=[("command", string(0, 65535))]), obj(req(window=HANDLE, pane=HANDLE)),
    {}, {"window": 2, "pane": 5}, group=7)
row("new-tab", SURFACE_APP, 2,
    "Opens a new tab with one shell in a window.",
    obj(optional=[("window", APP_HANDLE), ("command", string(0, 65535))]), obj(req(tab=HANDLE, pane=HANDLE)),
    {"window": 1}, {"tab": 3, "pane": 6}, group=7)
row("split", SURFACE_APP, 2,
    "Splits a pane in two and starts a shell in the new half.",
    obj(optional=WINDOW_PANE + [("orientation", one_of("horizontal", "vertical"))]), obj(req(pane=HANDLE)),
    {"pane": 1, "orientation": "vertical"}, {"pane": 7}, group=8)
row("set-title", SURFACE_APP, 2,
    "Sets the title a window or pane shows.",
    obj(req(title=string(0, 4096)), WINDOW_PANE), OK_RESULT, {"pane": 1, "title": "logs"}, {"ok": True}, group=4)

# MCP tools: terminals are named by the handle terminal.new gave.
TERMINAL = ("terminal", string(1, 64))
TERMINAL_INFO = obj(req(terminal=string(1, 64), rows=integer(1, 1000), columns=integer(1, 1000),
                        running=BOOL))
row("terminal.new", SURFACE_MCP, 5,
    "Starts a new terminal running a shell or the given command and returns its handle.",
    obj(optional=[("command", string(1, 65535)), ("rows", integer(1, 1000)), ("columns", integer(1, 1000)),
                  ("cwd", string(1, 4096))]),
    obj(req(terminal=string(1, 64))), {"command": "bash"}, {"terminal": "t1"})
row("terminal.screen", SURFACE_MCP, 5,
    "Returns the text on a terminal's screen with the cursor position.",
    obj([TERMINAL]),
    obj(req(text=string(0, 16777216), cursorRow=integer(0, 999), cursorColumn=integer(0, 999)), closed=False),
    {"terminal": "t1"}, {"text": "$ ", "cursorRow": 0, "cursorColumn": 2})
row("terminal.changes", SURFACE_MCP, 5,
    "Returns the lines of a terminal that changed since the given cursor, and a new cursor.",
    obj([TERMINAL], [("since", string(0, 20))]),
    obj(req(cursor=string(1, 20), lines=array(obj(req(line=integer(0, LINE), text=string(0, 1048576))))),
        closed=False),
    {"terminal": "t1", "since": "4"}, {"cursor": "5", "lines": [{"line": 3, "text": "done"}]})
row("terminal.run", SURFACE_MCP, 5,
    "Runs a command line in a terminal and waits until it finishes or the timeout passes.",
    obj([TERMINAL, ("command", string(1, 65535))], [("timeoutMs", integer(1, 3600000))]),
    obj(req(output=string(0, 16777216), exitStatus=integer(-1, 255), timedOut=BOOL)),
    {"terminal": "t1", "command": "ls"}, {"output": "README.md\n", "exitStatus": 0, "timedOut": False})
row("terminal.send", SURFACE_MCP, 5,
    "Types text or keys into a terminal without waiting.",
    obj([TERMINAL, ("text", string(0, 1048576))]), obj(req(bytes=integer(0, 1048576))),
    {"terminal": "t1", "text": "q"}, {"bytes": 1})
row("terminal.interrupt", SURFACE_MCP, 5,
    "Sends an interrupt to the program in the foreground of a terminal.",
    obj([TERMINAL]), OK_RESULT, {"terminal": "t1"}, {"ok": True})
row("terminal.resize", SURFACE_MCP, 5,
    "Changes a terminal's size in cells.",
    obj([TERMINAL, ("rows", integer(1, 1000)), ("columns", integer(1, 1000))]), TERMINAL_INFO,
    {"terminal": "t1", "rows": 40, "columns": 120}, {"terminal": "t1", "rows": 40, "columns": 120, "running": True})
row("terminal.wait", SURFACE_MCP, 5,
    "Waits until a terminal shows the given text or the timeout passes.",
    obj([TERMINAL, ("text", string(1, 4096))], [("timeoutMs", integer(1, 3600000))]),
    obj(req(found=BOOL, line=integer(0, LINE))),
    {"terminal": "t1", "text": "$ "}, {"found": True, "line": 12})
row("terminal.wait_idle", SURFACE_MCP, 4,
    "Waits until a terminal has printed nothing for the given quiet time.",
    obj([TERMINAL], [("quietMs", integer(1, 600000)), ("timeoutMs", integer(1, 3600000))]),
    obj(req(idle=BOOL)), {"terminal": "t1", "quietMs": 500}, {"idle": True})
row("terminal.read_last", SURFACE_MCP, 5,
    "Returns the output of the last command a terminal finished.",
    obj([TERMINAL]), obj(req(output=string(0, 16777216), exitStatus=integer(-1, 255))),
    {"terminal": "t1"}, {"output": "ok\n", "exitStatus": 0})
row("terminal.list", SURFACE_MCP, 5,
    "Lists the terminals this server started, with their sizes and whether they still run.",
    NO_PARAMS, obj(req(terminals=array(TERMINAL_INFO)), closed=False),
    {}, {"terminals": [{"terminal": "t1", "rows": 24, "columns": 80, "running": True}]})
row("terminal.kill", SURFACE_MCP, 5,
    "Ends a terminal and the programs running in it.",
    obj([TERMINAL]), OK_RESULT, {"terminal": "t1"}, {"ok": True})
row("terminal.screenshot", SURFACE_MCP, 5,
    "Renders a terminal's screen as a PNG image, given in base64.",
    obj([TERMINAL]), obj(req(mime=one_of("image/png"), data=string(1, 33554432)), closed=False),
    {"terminal": "t1"}, {"mime": "image/png", "data": "iVBORw0KGgo="})

# Command-line verbs.
TARGET = ("target", string(1, 256))
row("tvk.ls", SURFACE_VERB, 5, "Lists the host's workspaces, windows, tabs and panes.",
    NO_PARAMS, obj(req(panes=array(obj(req(pane=HANDLE, title=string(0, 4096))))), closed=False),
    {}, {"panes": [{"pane": 1, "title": "shell"}]}, verb="ls")
row("tvk.new", SURFACE_VERB, 5, "Starts a new session with a shell or the given command.",
    obj(optional=[("command", string(1, 65535))]), obj(req(session=HANDLE, pane=HANDLE)),
    {}, {"session": 4, "pane": 4}, verb="new")
row("tvk.run", SURFACE_VERB, 5, "Runs a command line in a pane and prints its output once it finishes.",
    obj([TARGET, ("command", string(1, 65535))]), obj(req(output=string(0, 16777216), exitStatus=integer(-1, 255))),
    {"target": "pane:1", "command": "make"}, {"output": "ok\n", "exitStatus": 0}, verb="run")
row("tvk.send", SURFACE_VERB, 5, "Types text into a pane.",
    obj([TARGET, ("text", string(0, 1048576))]), obj(req(bytes=integer(0, 1048576))),
    {"target": "pane:1", "text": "q"}, {"bytes": 1}, verb="send")
row("tvk.read", SURFACE_VERB, 5, "Prints the text of a pane's screen or of its last lines.",
    obj([TARGET], [("lines", integer(1, 100000))]), obj(req(text=string(0, 16777216))),
    {"target": "pane:1", "lines": 2}, {"text": "$ make\nok\n"}, verb="read")

# Host methods.
EPOCH = integer(0)
MATCH = obj(req(line=integer(0), startCell=integer(0), endCell=integer(0)))
row("pane.search", SURFACE_HOST, 5,
    "Searches a pane's whole history on the host by logical line, whatever of it the caller has fetched, and "
    "returns each match's line and cells.",
    obj(req(pane=HANDLE, pattern=string(1, 127)),
        [("from", integer(0, LINE)), ("to", integer(0, LINE)), ("caseSensitive", BOOL)]),
    obj(req(epoch=EPOCH, matches=array(MATCH), truncated=BOOL)),
    {"pane": 1, "pattern": "error: .*"},
    {"epoch": 0, "matches": [{"line": 1204, "startCell": 0, "endCell": 17}], "truncated": False},
    verb="search", roles=ALL, host=True)
row("file.read", SURFACE_HOST, 5,
    "Reads a file on the host for the program in a pane, given the path the program named.",
    obj(req(pane=HANDLE, path=string(1, 65535))),
    obj(req(path=string(1, 65535), size=integer(0, LINE), data=string(0, 67108864))),
    {"pane": 1, "path": "notes.txt"}, {"path": "notes.txt", "size": 3, "data": "aGkK"},
    roles=ALL, scope=FILE, host=True)
row("paste.push", SURFACE_HOST, 5,
    "Announces a paste into a pane; the bytes follow as a bulk transfer checked against the given SHA-256, land "
    "in a private file and the file's path is typed into the pane.",
    obj(req(pane=HANDLE, mime=string(None, 65535), bytes=integer(1, 4194304), sha256=exact(64))),
    obj(req(pane=HANDLE, status=one_of("landed", "too-large", "io-error", "unsupported", "busy"),
            path=string(0, 4096))),
    {"pane": 1, "mime": "text/plain", "bytes": 2,
     "sha256": "a3a5e715f0cc574a73c3f9bebb6bc24f32ffd5b67b387244c2c909da779a1478"},
    {"pane": 1, "status": "landed", "path": "/tmp/talvenrik-paste-Xq3d9A.txt"}, roles=NOT_VIEWER, scope=DRIVE,
    host=True)
row("pane.capture", SURFACE_HOST, 5,
    "Captures a pane's screen, its last command's output, a range of rows or its last lines as text with cell "
    "positions.",
    obj(req(pane=HANDLE), [("source", one_of("screen", "last-command", "rows", "tail")),
                           ("start", integer(-2147483648, 2147483647)), ("end", integer(-2147483648, 2147483647)),
                           ("lines", integer(1, 100000))]),
    obj(req(pane=HANDLE, source=one_of("screen", "last-command", "rows", "tail"), rows=integer(0, 1000),
            columns=integer(0, 1000), text=string(0, 1048575))),
    {"pane": 1}, {"pane": 1, "source": "screen", "rows": 1, "columns": 80, "text": "$ "},
    roles=ALL, scope=REGION, host=True)
row("pane.pinGeometry", SURFACE_HOST, 5,
    "Holds a pane at a size in cells for this connection, or releases the hold when no size is given.",
    obj(req(pane=HANDLE), [("rows", integer(1, 1000)), ("columns", integer(1, 1000))]),
    obj(req(pane=HANDLE, pinned=BOOL)), {"pane": 1, "rows": 24, "columns": 80}, {"pane": 1, "pinned": True},
    roles=NOT_VIEWER, scope=DRIVE, host=True)
row("client.clipboardServing", SURFACE_HOST, 5,
    "Says whether this connection answers clipboard reads of its panes' programs.",
    obj(req(enabled=BOOL)), obj(req(enabled=BOOL)), {"enabled": True}, {"enabled": True},
    roles=ALL, target=CONNECTION, host=True)
row("events.subscribe", SURFACE_HOST, 5,
    "Streams the host's event journal to this connection from after the given cursor, or from its latest "
    "entry.",
    obj(req(after=string(1, 20), fromLatest=BOOL)), obj(req(cursor=string(1, 20))),
    {"after": "1", "fromLatest": True}, {"cursor": "42"}, roles=ALL, scope=CONTROL, target=CONNECTION, host=True)
row("host.refresh", SURFACE_HOST, 5,
    "Returns what changed in the host's sessions, inventory and events since the caller's cursors, with one "
    "pane's screen when asked.",
    obj(optional=[("epoch", string(None, 20)), ("inventory", string(None, 20)), ("after", string(None, 20)),
                  ("paneOffset", integer(0, 100001)), ("screenPane", exact(32)), ("screenRevision", exact(32))]),
    obj(req(epoch=string(1, 20), inventory=string(1, 20), after=string(1, 20),
            sessions=array(obj(req(session=HANDLE, name=string(0, 4096)))))),
    {}, {"epoch": "1", "inventory": "3", "after": "42", "sessions": [{"session": 1, "name": "shell"}]},
    roles=PEOPLE, target=HOST, host=True)
row("host.describe", SURFACE_HOST, 5,
    "Describes the host: the wire protocol version and the version of the app.",
    NO_PARAMS, obj(req(wireVersion=integer(1, U32), appVersion=string(1, 32)), closed=False),
    {}, {"wireVersion": 1, "appVersion": "0.2.0"}, roles=ALL, scope=CONTROL, target=HOST, host=True)
row("host.methods", SURFACE_HOST, 5,
    "Lists the methods the caller may call on this Sync connection, each with what it is addressed to and the "
    "scope it needs.",
    NO_PARAMS,
    obj(req(methods=array(obj(req(name=string(1, 64), description=string(1, 4096),
                                  target=one_of("pane", "host", "connection"),
                                  scope=one_of("observe", "drive", "control", "region", "new", "file",
                                               "manage")))))),
    {}, {"methods": [{"name": "host.describe", "description": "Describes the host.", "target": "host",
                      "scope": "control"}]},
    roles=ALL, scope=CONTROL, target=HOST, host=True)


def management(name, own_params, own_result, example_params, example_result, description):
    envelope = [("method", one_of(name)), ("daemonInstance", string(1, 20)),
                ("status", one_of("success", "refused", "not-found", "invalid", "failed")),
                ("detail", string(None, 4096))]
    result = obj(envelope + own_result)
    params = obj([("daemonInstance", string(1, 20))] + own_params)
    head = {"method": name, "daemonInstance": "7", "status": "success", "detail": ""}
    head.update(example_result)
    row(name, SURFACE_HOST, 5, description, params, result, dict({"daemonInstance": "7"}, **example_params), head,
        roles=ALL, scope=MANAGE, target=HOST, host=True)


ENTRY = {"type": "object"}
management("host.management.list", [],
           [("clients", array(ENTRY)), ("grants", array(ENTRY)), ("tokens", array(ENTRY))],
           {}, {"clients": [], "grants": [], "tokens": []},
           "Lists the host's connected clients, the standing grants of people and the access tokens, without their "
           "secrets.")
management("host.client.disconnect", [("client", HANDLE)], [("client", integer(0, U32))],
           {"client": 3}, {"client": 3}, "Ends one client's connection to the host.")
management("host.grant.revoke", [("identity", string(1, 4096))], [("identity", string(0, 4096))],
           {"identity": "app:ab12"}, {"identity": "app:ab12"},
           "Withdraws the standing grant a person gave to a client identity.")
management("host.token.issue",
           [("label", string(1, 128)), ("scopes", integer(1, 127)), ("expiryUnix", string(1, 20))],
           [("label", string(0, 128)), ("scopes", integer(0, 127)), ("expiryUnix", string(0, 20))] +
           [],
           {"label": "ci", "scopes": 1, "expiryUnix": "1900000000"},
           {"label": "ci", "scopes": 1, "expiryUnix": "1900000000", "issuedToken": "tvk_example"},
           "Issues an access token with the given label, scopes and expiry; the token's secret is shown once, in "
           "this reply.")
# The secret is optional: only a successful issue carries it.
rows[-1]["result"]["properties"]["issuedToken"] = string(1, 4096)
management("host.token.revoke", [("identity", string(1, 4096))], [("identity", string(0, 4096))],
           {"identity": "token:ci"}, {"identity": "token:ci"}, "Revokes an access token so it no longer admits anyone.")

row("pane.clear", SURFACE_HOST, 5,
    "Clears a pane's scrollback, its screen, both, or the output after its previous prompt mark.",
    obj(req(pane=HANDLE, command=one_of("buffer", "scrollback", "screen", "previous-mark"))),
    obj(req(pane=HANDLE, command=one_of("buffer", "scrollback", "screen", "previous-mark"))),
    {"pane": 1, "command": "scrollback"}, {"pane": 1, "command": "scrollback"},
    roles=NOT_VIEWER, scope=DRIVE, host=True)
row("pane.reclaim", SURFACE_HOST, 1,
    "Releases an adopted pane to the attached person's retained local PTY master. Only the exact live attachment "
    "on a same-user local descriptor stream may request it.",
    obj(req(pane=HANDLE, daemonInstance=string(1, 20))),
    obj(req(pane=HANDLE, session=HANDLE, daemonInstance=string(1, 20), host=string(0, 32), attachment=string(0, 32),
            paneIdentity=string(0, 32), outcome=one_of("released"))),
    {"pane": 1, "daemonInstance": "7"},
    {"pane": 1, "session": 1, "daemonInstance": "7", "host": "0123456789abcdef0123456789abcdef",
     "attachment": "00112233445566778899aabbccddeeff", "paneIdentity": "ffeeddccbbaa99887766554433221100",
     "outcome": "released"},
    roles=PEOPLE, target=PANE, local=1, host=True)
row("pane.overrideGeometry", SURFACE_HOST, 5,
    "Sets the size in cells a pane's program sees, whatever the attached clients show.",
    obj(req(pane=HANDLE, rows=integer(1, 1000), columns=integer(1, 1000))),
    obj(req(pane=HANDLE, rows=integer(1, 1000), columns=integer(1, 1000))),
    {"pane": 1, "rows": 50, "columns": 132}, {"pane": 1, "rows": 50, "columns": 132},
    roles=NOT_VIEWER, scope=DRIVE, host=True)
row("session.terminate", SURFACE_HOST, 5,
    "Asks the attached person to end a session and its programs.",
    obj(req(session=HANDLE)),
    obj(req(session=HANDLE, outcome=one_of("terminated", "denied", "timed-out", "refused", "forgotten"))),
    {"session": 2}, {"session": 2, "outcome": "terminated"}, roles=ALL, scope=CONTROL, target=HOST, host=True)
row("host.session.terminate", SURFACE_HOST, 1,
    "Ends a session and its programs at once.",
    obj(req(session=HANDLE)), obj(req(session=HANDLE, outcome=one_of("terminated", "refused"))),
    {"session": 2}, {"session": 2, "outcome": "terminated"}, roles=PEOPLE, scope=MANAGE, target=HOST, host=True)
row("host.sessions.subscribe", SURFACE_HOST, 5,
    "Sends this connection a notice whenever a session starts, ends or changes its name.",
    NO_PARAMS, obj(req(subscribed=BOOL)), {}, {"subscribed": True},
    roles=ALL, scope=CONTROL, target=HOST, host=True)
row("host.sessions.unsubscribe", SURFACE_HOST, 5,
    "Stops the session notices of this connection.",
    NO_PARAMS, obj(req(subscribed=BOOL)), {}, {"subscribed": False},
    roles=ALL, scope=CONTROL, target=HOST, host=True)
row("client.label", SURFACE_HOST, 5,
    "Sets the label this connection shows to people in the host's client list; an empty label clears it.",
    obj(req(label=string(None, 1024))), obj(req(label=string(0, 1024))),
    {"label": "deploy bot"}, {"label": "deploy bot"}, roles=NOT_VIEWER, scope=DRIVE, target=HOST, host=True)

# Tree operations.
REVISION = ("expectedRevision", DECIMAL)
ORIENTATION = one_of("horizontal", "vertical")
SIDE = one_of("before", "after")
DIRECTION = one_of("left", "right", "up", "down")
TREE_RESULT = obj(req(revision=DECIMAL))


def tree(name, description, params, example_params, result=TREE_RESULT, example_result=None, roles=NOT_VIEWER):
    row(name, SURFACE_HOST, 5 if roles == NOT_VIEWER else 1, description, params, result, example_params,
        example_result if example_result is not None else {"revision": "8"},
        roles=roles, scope=DRIVE, target=HOST, host=True)


tree("label.set", "Gives a workspace, session, window, tab or pane a label; an empty label removes it.",
     obj(req(object=IDENTITY, label=string(None, 1024))), {"object": "pane:3", "label": "logs"},
     obj(req(object=IDENTITY, label=string(0, 1024))), {"object": "pane:3", "label": "logs"})
tree("tags.set", "Replaces the tags of a workspace, session, window, tab or pane.",
     obj(req(object=IDENTITY, tags=array(string(None, 1024)))), {"object": "tab:2", "tags": ["build", "ci"]},
     obj(req(object=IDENTITY, tags=array(string(0, 1024)))), {"object": "tab:2", "tags": ["build", "ci"]})
row("workspace.share", SURFACE_HOST, 1,
    "Shares a workspace's windows with another host instance under the given arrangement of adopted sessions.",
    obj(req(daemonInstanceID=string(1, 20), workspace=integer(0, U32), arrangement=string(1, 60000),
            sessions=array(HANDLE, 1, 256))),
    obj(req(workspace=integer(0, U32))),
    {"daemonInstanceID": "7", "workspace": 1, "arrangement": "{}", "sessions": [1]},
    {"workspace": 1}, roles=OWNER_DRIVER, scope=DRIVE, target=HOST, host=True)
tree("workspace.rename", "Renames a workspace.",
     obj(req(workspace=HANDLE, name=string(None, 4096))), {"workspace": 1, "name": "api"})
tree("tab.rename", "Renames a tab.", obj(req(tab=HANDLE, name=string(None, 4096))), {"tab": 2, "name": "tests"})
tree("tab.move", "Moves a tab to a position in a window's tab list.",
     obj(req(tab=HANDLE, window=HANDLE, index=integer(0, 32))), {"tab": 2, "window": 1, "index": 0})
tree("pane.moveToTab",
     "Moves a pane into another tab beside a target pane, or beside the tab's root, in the exact named structure "
     "revision. An agent needs approval of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE, tab=HANDLE, target=HANDLE, orientation=ORIENTATION, side=SIDE,
             insertTarget=one_of("pane", "root")) + [REVISION]),
     {"window": 1, "pane": 3, "tab": 2, "target": 4, "orientation": "vertical", "side": "after",
      "insertTarget": "pane", "expectedRevision": "7"})
tree("tab.moveToPane",
     "Merges a whole tab into another tab beside a target pane, or beside its root, in the exact named structure "
     "revision. An agent needs approval of this exact change.",
     obj(req(window=HANDLE, tab=HANDLE, target=HANDLE, orientation=ORIENTATION, side=SIDE,
             insertTarget=one_of("pane", "root")) + [REVISION]),
     {"window": 1, "tab": 2, "target": 1, "orientation": "horizontal", "side": "before", "insertTarget": "root",
      "expectedRevision": "7"})
tree("pane.moveToNewTab",
     "Moves a pane into a new tab of the given window in the exact named structure revision. An agent needs "
     "approval of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE, targetWindow=HANDLE) + [REVISION]),
     {"window": 1, "pane": 3, "targetWindow": 2, "expectedRevision": "7"})
tree("pane.extractTab",
     "Takes a pane out of its tab into a new tab of the same window in the exact named structure revision. An "
     "agent needs approval of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE) + [REVISION]), {"window": 1, "pane": 3, "expectedRevision": "7"})
tree("pane.extractWindow",
     "Takes a pane out of its tab into a new window in the exact named structure revision. An agent needs approval "
     "of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE) + [REVISION]), {"window": 1, "pane": 3, "expectedRevision": "7"})
tree("tab.extractWindow",
     "Moves a tab into a new window of its own in the exact named structure revision. An agent needs approval of "
     "this exact change.",
     obj(req(window=HANDLE, tab=HANDLE) + [REVISION]), {"window": 1, "tab": 2, "expectedRevision": "7"})
tree("pane.move",
     "Moves a pane beside another pane of the window's shown tab in the exact named structure revision. An agent "
     "needs approval of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE, target=HANDLE, orientation=ORIENTATION, side=SIDE) + [REVISION]),
     {"window": 1, "pane": 3, "target": 4, "orientation": "horizontal", "side": "before", "expectedRevision": "7"})
tree("pane.swap",
     "Swaps two panes of the window's shown tab in the exact named structure revision. An agent needs approval of "
     "this exact change.",
     obj(req(window=HANDLE, pane=HANDLE, target=HANDLE) + [REVISION]),
     {"window": 1, "pane": 3, "target": 4, "expectedRevision": "7"})
tree("window.activate", "Brings a window to the front.", obj(req(window=HANDLE)), {"window": 2})
tree("tab.activate", "Shows a tab in its window.", obj(req(tab=HANDLE)), {"tab": 2})
tree("pane.focus", "Gives the keyboard focus to a pane, showing its tab.", obj(req(pane=HANDLE)), {"pane": 3})
tree("window.moveFocus",
     "Moves the focus from a pane to its neighbour in a direction in the exact named structure revision. An agent "
     "needs approval of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE, direction=DIRECTION) + [REVISION]),
     {"window": 1, "pane": 3, "direction": "left", "expectedRevision": "7"})
tree("pane.zoom",
     "Zooms a pane to fill its tab, or undoes the zoom, in the exact named structure revision. An agent needs "
     "approval of this exact change.",
     obj(req(pane=HANDLE, state=one_of("zoomed", "unzoomed")) + [REVISION]),
     {"pane": 3, "state": "zoomed", "expectedRevision": "7"})
tree("window.close",
     "Closes a window with its tabs and sessions in the exact named structure revision. An agent needs approval "
     "of this exact change.",
     obj(req(window=HANDLE) + [REVISION]), {"window": 2, "expectedRevision": "7"})
tree("tab.balance",
     "Gives every split of a tab the share its panes' count calls for, in the exact named structure revision. An "
     "agent needs approval of this exact change.",
     obj(req(window=HANDLE, tab=HANDLE) + [REVISION]), {"window": 1, "tab": 2, "expectedRevision": "7"})
tree("pane.adjustRatio",
     "Moves the divider nearest a pane in a direction by a step in the exact named structure revision. An agent "
     "needs approval of this exact change.",
     obj(req(window=HANDLE, tab=HANDLE, pane=HANDLE, direction=DIRECTION, step=number()) + [REVISION]),
     {"window": 1, "tab": 2, "pane": 3, "direction": "right", "step": 0.1, "expectedRevision": "7"})
tree("divider.setRatio",
     "Sets a split's fraction in the exact named tab revision. A binary child path selects the split, with an "
     "empty path selecting the root; it is not a stable divider identity. Selection is unchanged. An agent needs "
     "approval of this exact change.",
     obj(req(window=HANDLE, tab=HANDLE, path=array(integer(0, 1), None, 63), ratio=number()) + [REVISION]),
     {"window": 1, "tab": 2, "path": [0], "ratio": 0.25, "expectedRevision": "7"},
     obj(req(window=IDENTITY, tab=IDENTITY, path=array(integer(0, 1), None, 63), ratio=number(),
             revision=DECIMAL)),
     {"window": "window:1", "tab": "tab:2", "path": [0], "ratio": 0.25, "revision": "8"})
tree("workspace.addWindow",
     "Opens a new window with one new session beside the given pane's window, in the exact named structure "
     "revision. An agent needs approval of this exact change.",
     obj(req(window=HANDLE, pane=HANDLE) + [REVISION]), {"window": 1, "pane": 3, "expectedRevision": "7"},
     obj(req(window=HANDLE, pane=HANDLE, revision=DECIMAL)), {"window": 2, "pane": 5, "revision": "8"})
tree("workspace.addTab", "Opens a new tab with one new session in a window.",
     obj(req(window=HANDLE), [("pane", HANDLE)]), {"window": 1},
     obj(req(tab=HANDLE, pane=HANDLE, revision=DECIMAL)), {"tab": 3, "pane": 6, "revision": "8"})
tree("workspace.split", "Splits a pane and starts a new session in the new half at the given fraction.",
     obj(req(pane=HANDLE, orientation=one_of("vertical", "horizontal"), ratio=number())),
     {"pane": 3, "orientation": "vertical", "ratio": 0.5},
     obj(req(pane=HANDLE, revision=DECIMAL)), {"pane": 7, "revision": "8"})
tree("workspace.closeTab", "Closes a tab with its sessions.", obj(req(tab=HANDLE)), {"tab": 2})
tree("workspace.closePane", "Closes a pane and ends its session.", obj(req(pane=HANDLE)), {"pane": 3})
tree("consent.respond", "Answers a question the host put to the attached person: deny, or allow once, for the "
     "session, or always.",
     obj(req(request=HANDLE, kind=one_of("attach", "terminate", "capability", "structure"),
             decision=one_of("deny", "once", "session", "always"))),
     {"request": 1, "kind": "attach", "decision": "once"},
     obj(req(request=HANDLE, decision=one_of("deny", "once", "session", "always"))),
     {"request": 1, "decision": "once"}, roles=PEOPLE)
rows[-1]["scope"] = OBSERVE
tree("consent.revoke", "Withdraws consent the attached person gave: disconnects a client, forgets a standing "
     "grant, or disconnects every agent of a session.",
     obj(req(session=string(9, 18), action=one_of("disconnect", "forgetAlways", "forgetSession",
                                                  "disconnectAgents")),
         [("attachment", exact(32)), ("identity", string(1, 65535))]),
     {"session": "session:1", "action": "disconnectAgents"},
     NO_PARAMS, {}, roles=PEOPLE)
rows[-1]["scope"] = OBSERVE

row("tvk.split", SURFACE_VERB, 5, "Splits a pane and starts a shell or the given command in the new half.",
    obj([TARGET], [("orientation", ORIENTATION), ("command", string(1, 65535))]), obj(req(pane=HANDLE)),
    {"target": "pane:1"}, {"pane": 7}, verb="split")
row("tvk.kill", SURFACE_VERB, 5, "Ends a session and its programs.",
    obj([TARGET]), OK_RESULT, {"target": "session:2"}, {"ok": True}, verb="kill")
row("tvk.label", SURFACE_VERB, 5, "Gives an object a label, or removes it when the label is empty.",
    obj([TARGET, ("label", string(None, 1024))]), OK_RESULT, {"target": "pane:1", "label": "logs"}, {"ok": True},
    verb="label")
row("tvk.tag", SURFACE_VERB, 5, "Replaces an object's tags.",
    obj([TARGET, ("tags", array(string(None, 1024)))]), OK_RESULT, {"target": "tab:2", "tags": ["ci"]},
    {"ok": True}, verb="tag")
row("tvk.tree", SURFACE_VERB, 5, "Prints the workspaces as a tree of windows, tabs and panes.",
    NO_PARAMS, obj(req(workspaces=array(ENTRY)), closed=False), {}, {"workspaces": []}, verb="tree")
row("tvk.status", SURFACE_VERB, 5, "Prints whether the host runs, its version and its counts of sessions and "
    "clients.",
    NO_PARAMS, obj(req(running=BOOL, sessions=integer(0, U32), clients=integer(0, U32)), closed=False),
    {}, {"running": True, "sessions": 2, "clients": 1}, verb="status")
row("tvk.wait", SURFACE_VERB, 5, "Waits until a pane shows the given text or the timeout passes.",
    obj([TARGET, ("text", string(1, 4096))], [("timeoutMs", integer(1, 3600000))]), obj(req(found=BOOL)),
    {"target": "pane:1", "text": "$ "}, {"found": True}, verb="wait")
row("tvk.events", SURFACE_VERB, 5, "Prints the host's events as they happen, from after the given cursor.",
    obj(optional=[("after", string(1, 20))]),
    obj(req(events=array(ENTRY), cursor=string(1, 20)), closed=False), {}, {"events": [], "cursor": "1"},
    verb="events")
row("tvk.api.list", SURFACE_VERB, 5, "Lists the operations of the catalogue with their surfaces.",
    NO_PARAMS, obj(req(operations=array(string(1, 64))), closed=False), {}, {"operations": ["ping"]},
    verb="api list")
row("tvk.api.describe", SURFACE_VERB, 5, "Prints one operation of the catalogue with its schemas and example.",
    obj(req(name=string(1, 64))), obj(req(name=string(1, 64), description=string(1, 4096)), closed=False),
    {"name": "ping"}, {"name": "ping", "description": "Answers."}, verb="api describe")
row("tvk.api.call", SURFACE_VERB, 5, "Calls a host method with the given parameters and prints its reply.",
    obj(req(method=string(1, 64)), [("params", {"type": "object"})]),
    obj(req(reply={"type": "object"}), closed=False), {"method": "host.describe"}, {"reply": {}},
    verb="api call")
row("tvk.api.validate", SURFACE_VERB, 5, "Checks parameters against an operation's schema without calling it.",
    obj(req(method=string(1, 64), params={"type": "object"})),
    obj(req(valid=BOOL, path=string(0, 4096), message=string(0, 4096))),
    {"method": "pane.focus", "params": {"pane": 1}}, {"valid": True, "path": "", "message": ""},
    verb="api validate")
row("agent.mcp", SURFACE_VERB, 4, "Serves the terminal tools over MCP on standard input and output.",
    NO_PARAMS, OK_RESULT, {}, {"ok": True}, verb="mcp")
row("agent.completions", SURFACE_VERB, 1, "Prints the shell completion script for the command line.",
    obj(req(shell=one_of("bash", "zsh", "fish"))), obj(req(script=string(0, 1048576))),
    {"shell": "bash"}, {"script": "complete -F _tvk tvk\n"}, verb="completions")
row("agent.selftest", SURFACE_VERB, 1, "Runs a short check of the host, a pane and the terminal and prints "
    "what failed.",
    NO_PARAMS, obj(req(passed=BOOL, failures=array(string(0, 4096)))), {}, {"passed": True, "failures": []},
    verb="selftest")
row("agent.imagetest", SURFACE_VERB, 1, "Shows a test image in the terminal to check that images reach it.",
    NO_PARAMS, OK_RESULT, {}, {"ok": True}, verb="imagetest")


# What each host method answers, as its method's own description gives it:
# objects in results are identity texts ("pane:7"), and a tree change
# answers with what it changed, not with a revision.
ID = IDENTITY
WORD = string(1, 16)
CAPTURE_SOURCES = one_of("screen", "last-command", "rows", "tail")
REPLIES = {
    "file.read": (
        obj(req(pane=HANDLE, path=string(1, 65535),
                status=one_of("ok", "not-found", "too-large", "outside-confinement", "not-regular", "denied"),
                bytes=integer(0, 4194304), data=string(0, 5592408))),
        {"pane": 1, "path": "notes.txt", "status": "ok", "bytes": 3, "data": "aGkK"}),
    "pane.capture": (
        obj(req(pane=HANDLE, columns=integer(0, 65535), complete=BOOL, text=string(0, 1048575)),
            [("source", CAPTURE_SOURCES), ("first", integer(0)), ("last", integer(0)), ("totalRows", integer(0)),
             ("rows", integer(0, 65535)), ("richText", {"type": "object"})]),
        {"pane": 1, "source": "tail", "first": 23, "last": 23, "totalRows": 24, "columns": 80, "complete": True,
         "text": "$ \n"}),
    "pane.pinGeometry": (obj(req(pinned=BOOL)), {"pinned": True}),
    "pane.overrideGeometry": (obj(req(rows=integer(1, 1000), columns=integer(1, 1000))), {"rows": 50, "columns": 132}),
    "host.refresh": (
        obj(req(epoch=DECIMAL, inventory=DECIMAL, cursor=DECIMAL, hasMore=BOOL, gap=BOOL,
                hostNowUnixMilliseconds=DECIMAL, events=array({"type": "object"}, None, 64),
                panes=array(obj(req(paneID=exact(32), sessionID=integer(1, U32), facts=string(0, 1048576),
                                    status=array(string(0, 1048576)))), None, 32),
                nextPaneOffset=integer(0, 100001), panesOmitted=BOOL),
            [("screen", obj(req(paneID=exact(32), revision=exact(32), checkpoint=string(0, 349528))))]),
        {"epoch": "1", "inventory": "3", "cursor": "42", "hasMore": False, "gap": False,
         "hostNowUnixMilliseconds": "1797000000000", "events": [], "panes": [], "nextPaneOffset": 0,
         "panesOmitted": False}),
    "host.sessions.subscribe": (
        obj(req(workspaces=array(HANDLE), structureRevisions=array(DECIMAL),
                paneRevisions=array(obj(req(session=HANDLE, revision=integer(0, U32)))), panes=integer(0, U32),
                hostNowUnixMilliseconds=integer(0)),
            [("instances", array(obj(req(socket=string(1, 4096), executable=string(0, 4096),
                                         startedUnixSeconds=integer(0)))))]),
        {"workspaces": [1], "structureRevisions": ["2"], "paneRevisions": [{"session": 1, "revision": 5}],
         "panes": 1, "hostNowUnixMilliseconds": 1797000000000}),
    "host.sessions.unsubscribe": (obj(), {}),
    "client.label": (obj(req(client=ID, label=string(0, 1024))), {"client": "client:3", "label": "deploy bot"}),
    "workspace.rename": (obj(req(workspace=ID, name=string(0, 4096))), {"workspace": "workspace:1", "name": "api"}),
    "tab.rename": (obj(req(tab=ID, name=string(0, 4096))), {"tab": "tab:2", "name": "tests"}),
    "window.activate": (obj(req(window=ID)), {"window": "window:2"}),
    "tab.activate": (obj(req(tab=ID, window=ID)), {"tab": "tab:2", "window": "window:1"}),
    "pane.focus": (obj(req(pane=ID, window=ID)), {"pane": "pane:3", "window": "window:1"}),
    "window.moveFocus": (obj(req(window=ID, fromPane=ID, pane=ID, direction=DIRECTION)),
                         {"window": "window:1", "fromPane": "pane:3", "pane": "pane:4", "direction": "left"}),
    "pane.zoom": (obj(req(pane=ID, state=one_of("zoomed", "unzoomed"))), {"pane": "pane:3", "state": "zoomed"}),
    "tab.move": (obj(req(tab=ID, window=ID, index=integer(0, 32))), {"tab": "tab:2", "window": "window:1", "index": 0}),
    "pane.move": (obj(req(window=ID, pane=ID, target=ID, orientation=ORIENTATION, side=SIDE)),
                  {"window": "window:1", "pane": "pane:3", "target": "pane:4", "orientation": "horizontal",
                   "side": "before"}),
    "pane.swap": (obj(req(window=ID, pane=ID, target=ID)), {"window": "window:1", "pane": "pane:3", "target": "pane:4"}),
    "pane.moveToTab": (
        obj(req(target=ID, orientation=ORIENTATION, side=SIDE, insertTarget=one_of("pane", "root"),
                sourceWindow=ID, sourceTab=ID, window=ID, tab=ID, pane=ID)),
        {"target": "pane:4", "orientation": "vertical", "side": "after", "insertTarget": "pane",
         "sourceWindow": "window:1", "sourceTab": "tab:1", "window": "window:1", "tab": "tab:2", "pane": "pane:3"}),
    "tab.moveToPane": (
        obj(req(target=ID, orientation=ORIENTATION, side=SIDE, insertTarget=one_of("pane", "root"),
                sourceWindow=ID, sourceTab=ID, window=ID, tab=ID)),
        {"target": "pane:1", "orientation": "horizontal", "side": "before", "insertTarget": "root",
         "sourceWindow": "window:1", "sourceTab": "tab:2", "window": "window:1", "tab": "tab:1"}),
    "pane.moveToNewTab": (obj(req(sourceWindow=ID, sourceTab=ID, window=ID, tab=ID, pane=ID)),
                          {"sourceWindow": "window:1", "sourceTab": "tab:1", "window": "window:2", "tab": "tab:3",
                           "pane": "pane:3"}),
    "tab.extractWindow": (obj(req(sourceWindow=ID, window=ID, tab=ID)),
                          {"sourceWindow": "window:1", "window": "window:2", "tab": "tab:2"}),
    "pane.extractTab": (obj(req(sourceWindow=ID, window=ID, tab=ID, pane=ID, sourceTab=ID)),
                        {"sourceWindow": "window:1", "window": "window:1", "tab": "tab:3", "pane": "pane:3",
                         "sourceTab": "tab:1"}),
    "pane.extractWindow": (obj(req(sourceWindow=ID, window=ID, tab=ID, pane=ID, sourceTab=ID)),
                           {"sourceWindow": "window:1", "window": "window:2", "tab": "tab:3", "pane": "pane:3",
                            "sourceTab": "tab:1"}),
    "tab.balance": (obj(req(window=ID, tab=ID)), {"window": "window:1", "tab": "tab:2"}),
    "pane.adjustRatio": (obj(req(pane=ID, direction=DIRECTION, step=number(), window=ID, tab=ID)),
                         {"pane": "pane:3", "direction": "right", "step": 0.1, "window": "window:1", "tab": "tab:2"}),
    "divider.setRatio": (obj(req(path=array(integer(0, 1), None, 63), ratio=number(), window=ID, tab=ID)),
                         {"path": [0], "ratio": 0.25, "window": "window:1", "tab": "tab:2"}),
    "window.close": (obj(req(window=ID, sessionsEnded=integer(0, U32))), {"window": "window:2", "sessionsEnded": 2}),
    "workspace.addWindow": (obj(req(pane=ID, session=ID, tab=ID, sourceWindow=ID, sourcePane=ID, window=ID)),
                            {"pane": "pane:5", "session": "session:5", "tab": "tab:4", "sourceWindow": "window:1",
                             "sourcePane": "pane:3", "window": "window:2"}),
    "workspace.addTab": (obj(req(pane=ID, session=ID, tab=ID)), {"pane": "pane:6", "session": "session:6", "tab": "tab:3"}),
    "workspace.split": (obj(req(pane=ID, session=ID)), {"pane": "pane:7", "session": "session:7"}),
    "workspace.closeTab": (obj(req(tab=ID, sessionsEnded=integer(0, U32))), {"tab": "tab:2", "sessionsEnded": 1}),
    "workspace.closePane": (obj(req(pane=ID, sessionsEnded=integer(0, U32))), {"pane": "pane:3", "sessionsEnded": 1}),
}
# Host methods this host does not serve yet: they join host.methods once
# they answer.
UNSERVED: set[str] = set()
for r in rows:
    if r["name"] in REPLIES:
        r["result"], r["example"]["result"] = REPLIES[r["name"]]
    if r["name"] in UNSERVED:
        r["host"] = False
assert all(any(r["name"] == name for r in rows) for name in list(REPLIES) + list(UNSERVED))

def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def text(value):
    assert ")~\"" not in value
    return 'R"~(' + value + ')~"'


out = ["// Generated by tools/catalogue/gen_operation_catalogue.py; edit the rows there.", ""]
for r in rows:
    name = r["name"]
    mcp = name.replace(".", "_") if r["surface"] == SURFACE_MCP else ""
    app = name if r["surface"] == SURFACE_APP else ""
    host = name if r["host"] else ""
    flags = r["roles"] | (r["scope"] << 8) | (r["target"] << 16) | (r["local"] << 24)
    out.append("{")
    out.append(f"    .name = {text(name)},")
    out.append(f"    .description = {text(r['description'])},")
    out.append(f"    .paramsSchema = {text(compact(r['params']))},")
    out.append(f"    .resultSchema = {text(compact(r['result']))},")
    out.append(f"    .example = {text(compact(r['example']))},")
    out.append(f"    .surfaceKind = {r['kind']},")
    out.append(f"    .appMethod = {text(app)},")
    out.append(f"    .appGroup = {r['group']},")
    out.append(f"    .commandLineVerb = {text(r['verb'])},")
    out.append(f"    .mcpTool = {text(mcp)},")
    out.append(f"    .hostMethod = {text(host)},")
    out.append(f"    .flags = 0x{flags:08X},")
    out.append("},")
assert len(rows) == 99, len(rows)
target = pathlib.Path(__file__).resolve().parents[2] / "rpc" / "operation_catalogue_rows.inc"
text = "\n".join(out) + "\n"
if "--check" in sys.argv[1:]:
    if target.read_text() != text:
        print(f"{target} is out of date; run {pathlib.Path(__file__).name}", file=sys.stderr)
        sys.exit(1)
else:
    target.write_text(text)
