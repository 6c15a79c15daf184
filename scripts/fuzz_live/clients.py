"""The clients of a round: their roles, and how the run starts them, waits
for them, resumes and crowds them."""

import json
import os
import random
import re
import struct
import subprocess
import time

from .generation import HELD


# How long a client may run past its own --deadline before it is hung.
CLIENT_GRACE = 15
# host-client's exit statuses: 0 done, 1 the host said farewell, 2 the
# connection closed (or a send failed), 3 a frame it could not decode, 4 an
# incomplete frame, 5 a reply was an error, 6 no answer in time; a negative
# one is the signal that ended it.
#   role: (sends only valid frames, must be welcomed, the statuses it may end with)
# Every valid client may be told farewell (its pane's session ended, a slow
# reader is let go) and see error replies (its pane.capture and pane.search
# name pane 1, which may be gone); the hostile ones may also be dropped (2)
# or left waiting for an answer that comes only with a person's consent
# (6). None may see a frame it cannot decode or die of a signal.
CLIENT_ROLES = {
    "controller": (True, True, {0, 1, 5, 6}),
    "follower": (True, True, {0, 1, 5, 6}),
    # A resume may be refused before any Welcome: the session is gone.
    "resumed": (True, False, {0, 1, 5, 6}),
    "caller": (False, False, {0, 1, 2, 5, 6}),
    "raw": (False, False, {0, 1, 2, 5, 6}),
    "crowd-maker": (True, True, {0, 1, 5}),
    "crowd-member": (True, True, {0, 1, 5, 6}),
    # Follows the anchor's session through the round, for its structure
    # records: told farewell when a call ends that session.
    "watcher": (True, True, {0, 1}),
}


class Client:
    """A client of the round: its process, role and own deadline."""

    def __init__(self, process, role, seconds, path):
        self.process = process
        self.role = role
        self.deadline = time.monotonic() + seconds
        self.path = path
        self.killed = False  # the round ended it on purpose (a lost follower)
        self.gave_up = None  # why the round ended it, not on purpose
        self.hung = False  # it still ran CLIENT_GRACE s past its deadline
        self.output = ""

    def farewell(self):
        codes = re.findall(r"^farewell code=(\d+)", self.output, re.M)
        return int(codes[-1]) if codes else None

    def why(self):
        """host-client's own last word on why it ended, escaped."""
        words = re.findall(r"^host-client: (.*)$", self.output, re.M)
        return ascii(words[-1][:200]) if words else "(it said nothing)"


class ClientDoors:
    """The run's clients: how they are started, waited for, resumed and
    crowded."""

    def client_argv(self, *args, app=False, host=None):
        """host-client's command line, to the daemon or the twin HOST."""
        argv = [self.options.client, "--socket", host.socket if host else self.socket]
        if app:
            argv += ["--via-attach", host.program if host else self.program]
        return argv + list(args)

    def client_once(self, args, stdin_text="", seconds=30, app=False):
        process = subprocess.run(self.client_argv(*args, app=app), env=self.env("client"), input=stdin_text.encode(),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=seconds,
                                 start_new_session=True)
        return process.stdout.decode("utf-8", "replace")

    def start_client(self, round_dir, name, role, args, lines, app, host=None):
        """A host-client of ROLE running a script; its --deadline is in ARGS;
        to the twin HOST when one is given."""
        path = os.path.join(round_dir, name + ".out")
        script_path = os.path.join(round_dir, name + ".in")
        # A lone surrogate in a hostile string goes out as the broken UTF-8
        # it stands for.
        with open(script_path, "w", encoding="utf-8", errors="surrogatepass") as script:
            script.write("".join(self.expand(line, round_dir) + "\n" for line in lines))
        with open(path, "wb") as out, open(script_path, "rb") as stdin:
            # The app's relay to the twin looks in the twin's control
            # directory, or the twin takes it for a stranger's agent.
            process = self.processes.start(self.client_argv(*args, app=app, host=host),
                                           self.env("client", host.control if host else None), out, stdin)
        self.figures["clients"] += 1
        return Client(process, role, int(args[args.index("--deadline") + 1]) / 1000, path)

    def wait_clients(self, clients, names=None):
        """Until each client (of NAMES) has ended, or run CLIENT_GRACE s past
        its deadline."""
        names = list(clients) if names is None else names
        while any(clients[n].process.poll() is None and time.monotonic() < clients[n].deadline + CLIENT_GRACE
                  for n in names):
            self.pause(0.1)

    def resume(self, round_dir, name, session, follower, deadline_ms):
        """A lost follower comes back with its resume record."""
        welcome_path = os.path.join(round_dir, name + ".welcome")
        try:
            with open(welcome_path) as welcome:
                saved = dict(line.strip().split("=", 1) for line in welcome if "=" in line)
            with open(os.path.join(round_dir, name + ".out"), errors="replace") as out:
                pane = re.search(r"^pane-bound 1 ([0-9a-f]{32})$", out.read(), re.M).group(1)
        except (OSError, AttributeError, ValueError):
            return None
        records = os.path.join(round_dir, "records")
        os.makedirs(records, mode=0o700, exist_ok=True)
        os.chmod(records, 0o700)
        record = os.path.join(records, name + ".tvkr")
        first = random.Random(name).getrandbits(128).to_bytes(16, "little").hex()
        try:
            data = b"".join(bytes.fromhex(h) for h in (first, saved["client"], saved["attachment"],
                                                       saved["resume-key"], pane))
        except (KeyError, ValueError):
            return None
        data += struct.pack("<QBQQI", 0, 255, 0, 0, 0)
        env = self.env("client")
        if subprocess.run([self.options.host, "resume-record", "write", record], input=data, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode != 0:
            return None
        blob = os.path.join(records, name + ".blob")
        with open(blob, "wb") as out:
            if subprocess.run([self.options.host, "resume-record", "read", record], env=env, stdout=out,
                              stderr=subprocess.DEVNULL, timeout=30).returncode != 0:
                return None
        self.figures["resumed"] += 1
        return self.start_client(round_dir, name + "-resumed", "resumed",
                                 ["--timeout", "20000", "--deadline", deadline_ms, "--resume-blob", blob, "script",
                                  "--session", str(session)] + follower["greet"], [HELD] + follower["script"][-20:],
                                 True)

    def crowd(self, plan, round_dir, clients, deadline_ms):
        """One workspace of many panes, bound and lost by many app
        connections; then a fresh app binds it all."""
        crowd = plan["crowd"]
        self.figures["crowds"] += 1
        path = os.path.join(round_dir, "crowd-maker.out")
        with open(path, "wb") as out:
            maker = self.processes.start(self.client_argv("--timeout", "20000", "--deadline", "240000", "script",
                                                          "--target", "workspace", "--workspace-name",
                                                          "crowd-%d" % plan["round"], "--cols", "400", "--rows",
                                                          "120", app=True),
                                         self.env("client"), out, subprocess.PIPE)
        clients["crowd-maker"] = Client(maker, "crowd-maker", 240, path)
        self.figures["clients"] += 1

        def wait_line(pattern, seconds=30):
            until = time.monotonic() + seconds
            while time.monotonic() < until and maker.poll() is None:
                with open(path, errors="replace") as out:
                    match = re.search(pattern, out.read(), re.M)
                if match:
                    return match
                time.sleep(0.05)
            return None

        def call(number, method, params):
            try:
                maker.stdin.write((json.dumps({"jsonrpc": "2.0", "id": number, "method": method,
                                               "params": params}) + "\n").encode())
                maker.stdin.flush()
            except OSError:
                return None
            return wait_line(r'^reply \{"jsonrpc":"2.0","id":%d,.*$' % number)

        welcome = wait_line(r"^welcome .* workspace=(\d+)")
        # The script prints what arrives only while it has a line to follow:
        # here until the workspace's first record of its pane came.
        try:
            maker.stdin.write(b'@until-line 30000 "panes":[{\n')
            maker.stdin.flush()
        except OSError:
            pass
        structure = wait_line(r'^structure .*?"pane":(\d+)')
        if not welcome or not structure:
            clients["crowd-maker"].gave_up = "no %s within 30 s" % ("Welcome" if not welcome else "structure record")
            self.processes.stop(maker)
            return
        workspace = welcome.group(1)
        # Splits, each pane in turn, until the workspace holds its panes.
        queue = [int(structure.group(1))]
        for number in range(1, crowd["panes"]):
            pane = queue.pop(0)
            reply = call(number, "workspace.split", {"pane": pane, "orientation": ("vertical", "horizontal")[
                number % 2], "ratio": 0.5})
            made = re.search(r'"pane":"pane:(\d+)"', reply.group(0)) if reply else None
            if not made:
                break
            queue += [pane, int(made.group(1))]
        try:
            maker.stdin.write(b"@bye\n")
            maker.stdin.close()
            maker.wait(20)
        except OSError:
            pass
        except subprocess.TimeoutExpired:
            clients["crowd-maker"].gave_up = "it did not end within 20 s of its goodbye"
            self.processes.stop(maker)
        lost = 0
        while lost < crowd["lost"]:
            batch = []
            for _ in range(min(8, crowd["lost"] - lost)):
                member = "crowd-lost-%d" % lost
                clients[member] = self.start_client(round_dir, member, "crowd-member",
                                                    ["--timeout", "20000", "--deadline", "30000", "script",
                                                     "--workspace", workspace], ["@wait 300"], True)
                batch.append(clients[member])
                lost += 1
            # Each goes without a goodbye once its script ran out; one still
            # running is judged hung or not by its deadline.
            for member in batch:
                try:
                    member.process.wait(30 + CLIENT_GRACE)
                except subprocess.TimeoutExpired:
                    pass
                self.figures["lost"] += 1
        clients["crowd-fresh"] = self.start_client(round_dir, "crowd-fresh", "crowd-member",
                                                   ["--timeout", "20000", "--deadline", "30000", "script",
                                                    "--workspace", workspace], ["@wait 2000", "@bye"], True)
        try:
            clients["crowd-fresh"].process.wait(30 + CLIENT_GRACE)
        except subprocess.TimeoutExpired:
            pass
