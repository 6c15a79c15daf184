"""The run: the daemon and its anchor, the rounds, the findings, and the
command line."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from .common import ROOT, SANITIZER_LINE, SANITIZER_OPTIONS, SELF, TOKEN_NAME, note
from .player import SIDE_NAME, hop_play, play
from .generation import HELD, make_plan, make_take_over_plan
from .judge import ending_calls, judge, judge_between_rounds, last_words, session_places
from .clients import CLIENT_GRACE, Client, ClientDoors
from .take_over import HOP_SETTLE, TakeOverRounds
from .processes import Processes, children_of, cpu_share, install_copy, rss_mb, start_guardian, start_time


# How long the anchor's shell must run before the anchor is taken as made.
ANCHOR_SETTLE = 0.5
# How long the stall stand-in stops the daemon: longer than a caller waits
# for a reply (its --timeout of 5 s).
STALL_SECONDS = 7
# FUZZ_LIVE_STAND_IN: the broken daemon the run plays (see the top).
STAND_IN = re.compile(r"(kill-panes|stall)(?::(\d+(?:\.\d*)?))?|hang-at-stop|die-at-stop|clear-at-hop")


# -------------------------------------------------------------- the run

class Run(ClientDoors, TakeOverRounds):
    def __init__(self, options, run_dir):
        self.options = options
        self.dir = run_dir
        self.token = "%d.%d" % (os.getpid(), time.time_ns())
        self.processes = Processes(self.token)
        self.home = os.path.join(run_dir, "home")
        # The socket's path must stay short (a unix socket's path takes at
        # most 107 bytes), wherever the run's folder lies.
        self.control = tempfile.mkdtemp(prefix="talvenrik-fuzz-live-")
        self.sanitizer = os.path.join(run_dir, "sanitizer")
        self.tmp = os.path.join(run_dir, "tmp")
        for path in (self.home, self.control, self.sanitizer, self.tmp):
            os.makedirs(path, exist_ok=True)
        os.chmod(self.control, 0o700)
        self.host = None
        self.anchor = None  # the anchor's shell
        self.anchor_session = None
        self.anchor_output = ""
        self.anchor_problem = None
        self.end_judged = False
        self.findings = []
        self.figures = {"rounds": 0, "panes": 0, "clients": 0, "lost": 0, "resumed": 0, "calls": 0, "replies": 0,
                        "raw": 0, "crowds": 0, "rss": [], "growth": [], "describe_ms": [], "idle": 0,
                        "markers": 0, "hops": 0, "remedies": 0}
        start_guardian(self.token, self.control)

    def env(self, who, control=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
        env.update({"HOME": self.home, "TALVENRIK_HOME": control or self.control, "SHELL": "/bin/sh",
                    "ENV": "/dev/null", "TALVENRIK_REQUIRE_TOKEN": "0", "TMPDIR": self.tmp, TOKEN_NAME: self.token,
                    SIDE_NAME: "twin" if control else "hop"})
        for name, value in SANITIZER_OPTIONS.items():
            env[name] = value + ":log_path=" + os.path.join(self.sanitizer, who)
        # A smaller quarantine of freed memory than the default 256 MB keeps
        # the daemon's resident memory close to what it holds, so that growth
        # shows.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=64"
        env.pop("HOST_CLIENT_TIMEOUT_MS", None)
        return env

    # ---- the daemon

    def start_host(self):
        for name in os.listdir(self.control):
            if name.startswith("host-") and name.endswith((".sock", ".pid", ".lock")):
                os.unlink(os.path.join(self.control, name))
        self.host_log = open(os.path.join(self.dir, "host.err"), "ab")
        self.host_log_start = self.host_log.tell()
        self.round_log_start = self.host_log_start
        # The daemon runs from a copy in the run's folder: a take-over round
        # puts a newer build at its path, as a package manager does.
        self.program = install_copy(self.options.host, os.path.join(self.dir, "bin", "talvenrik-host"))
        self.host = subprocess.Popen([self.program, "--daemon", "--quic-port", "-1"], env=self.env("host"),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.host_log,
                                     start_new_session=True)
        until = time.monotonic() + 60
        while not any(n.startswith("host-") and n.endswith(".sock") for n in os.listdir(self.control)):
            if self.host.poll() is not None or time.monotonic() > until:
                raise SystemExit("fuzz-live: the daemon did not start (see %s/host.err)" % self.dir)
            time.sleep(0.05)
        self.socket = os.path.join(self.control, [n for n in os.listdir(self.control) if n.endswith(".sock")][0])
        # A session that outlives the rounds: the daemon stops once it has
        # no session left.
        self.make_anchor()

    def make_anchor(self):
        """A session whose shell outlives the rounds: the daemon stops once
        it has no session left. Its session number and the structure record
        that places it go to anchor_session and anchor_output; a daemon that
        does not start it leaves anchor_problem."""
        before = {pid for pid, _, _ in children_of(self.host.pid)}
        self.anchor = self.anchor_session = self.anchor_started = None
        self.anchor_output = ""
        try:
            said = self.client_once(["--timeout", "20000", "script", "--target", "session"],
                                    "@until-line 20000 \"panes\":[{\n@bye\n")
        except subprocess.TimeoutExpired:
            said = "(no end within 30 s)"
        welcome = re.search(r"^welcome .* session=(\d+)", said, re.M)
        if not welcome:
            self.anchor_problem = "the anchor session got no Welcome: " + ascii(said[-300:])
            return
        until = time.monotonic() + 30
        while self.anchor is None and time.monotonic() < until and self.host.poll() is None:
            shells = [pid for pid, state, _ in children_of(self.host.pid) if state != "Z" and pid not in before]
            self.anchor = shells[0] if len(shells) == 1 else None
            time.sleep(0.05)
        if self.anchor is None:
            self.anchor_problem = "no shell of the anchor's session %s ran %s" % (
                welcome.group(1), "within 30 s" if self.host.poll() is None else
                "before the daemon ended (status %s)" % self.host.returncode)
            return
        # A shell that ends at once keeps nothing running: it must still run
        # a moment later, the daemon with it.
        settled = time.monotonic() + ANCHOR_SETTLE
        while time.monotonic() < settled and self.anchor_runs():
            time.sleep(0.05)
        if not self.anchor_runs():
            self.anchor_problem = "the shell %d of the anchor's session %s ended at once (the daemon %s)" % (
                self.anchor, welcome.group(1),
                "runs" if self.host.poll() is None else "ended, status %s" % self.host.returncode)
            self.anchor = None
            return
        self.anchor_problem = None
        self.anchor_started = start_time(self.anchor)
        self.anchor_session = int(welcome.group(1))
        self.anchor_output = said

    def anchor_runs(self):
        """The daemon and the anchor's shell run. After a take-over the
        shell is no longer the daemon's child: it is known by its pid and
        the time it started."""
        if self.host.poll() is not None or self.anchor is None:
            return False
        if self.anchor in [pid for pid, state, _ in children_of(self.host.pid) if state != "Z"]:
            return True
        return self.anchor_started is not None and start_time(self.anchor) == self.anchor_started

    def ensure_host(self):
        """Before a round: the daemon runs and holds its anchor session.
        The findings of a daemon that ended since the last round was judged."""
        problems = []
        if self.host is None or self.host.poll() is not None:
            if self.host is not None:
                if not self.end_judged:
                    self.host_log.flush()
                    problems = judge_between_rounds(self.host.returncode, self.host_err(self.round_log_start))
                note("the daemon had ended (status %s); starting it again" % self.host.returncode)
                self.stop_host()
                self.processes.end_carriers()
            self.start_host()
        elif not self.anchor_runs():
            self.make_anchor()
        self.end_judged = False
        # A round without the anchor would take the daemon's idle stop, once
        # its own sessions end, for the round's fault.
        if self.anchor_problem:
            problems.append("no-anchor: " + self.anchor_problem)
        return problems

    def stop_host(self):
        """SIGTERM; a daemon that does not end within 20 s of it, or ends
        with a status other than 0, is a finding."""
        if self.host is None:
            return None
        problem = None
        # A host that took the sessions over takes a stop signal within its
        # first second as one meant for the host before it, and serves on.
        settled = getattr(self, "hopped_at", 0) + HOP_SETTLE - time.monotonic()
        if settled > 0:
            time.sleep(settled)
        if self.host.poll() is None:
            kind, _ = self.options.stand_in
            if kind == "hang-at-stop":
                os.kill(self.host.pid, signal.SIGSTOP)
            self.host.send_signal(signal.SIGTERM)
            if kind == "die-at-stop":
                self.host.kill()
            try:
                status = self.host.wait(20)
                if status != 0:
                    self.host_log.flush()
                    problem = "stop-status: the daemon ended with status %s at SIGTERM; its last words: %s" % (
                        status, last_words(self.host_err(self.host_log_start)))
            except subprocess.TimeoutExpired:
                problem = "stop-hung: the daemon did not end within 20 s of SIGTERM"
                os.killpg(self.host.pid, signal.SIGKILL)
                self.host.wait()
        self.host = None
        self.host_log.close()
        return problem

    def methods(self):
        out = self.client_once(["--timeout", "20000", "call", "host.methods"])
        match = re.search(r"^reply (.*)$", out, re.M)
        if not match:
            raise SystemExit("fuzz-live: host.methods did not answer: " + out[:2000])
        result = json.loads(match.group(1)).get("result", {})
        names = result.get("methods", result) if isinstance(result, dict) else result
        return sorted(n if isinstance(n, str) else n.get("name", "") for n in names)

    def catalogue(self):
        if not self.options.catalogue:
            return {}
        try:
            rows = json.loads(subprocess.run([self.options.catalogue], stdout=subprocess.PIPE, check=True,
                                             env=self.env("client")).stdout)
        except (OSError, subprocess.CalledProcessError, ValueError):
            return {}
        out = {}
        for row in rows:
            name = row.get("hostMethod") or row.get("name")
            example = row.get("example")
            if isinstance(example, str):
                example = json.loads(example)
            schema = row.get("paramsSchema")
            if isinstance(schema, str):
                schema = json.loads(schema)
            out[name] = {"params": schema, "example": (example or {}).get("params")}
        return out

    # ---- checks

    def sanitizer_reports(self):
        return sorted(os.path.join(self.sanitizer, n) for n in os.listdir(self.sanitizer))

    def host_err(self, since):
        try:
            with open(os.path.join(self.dir, "host.err"), "rb") as err:
                err.seek(since)
                return err.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def sanitizer_problems(self, outputs=None):
        """What the sanitizers reported: files at log_path, and report lines
        on the daemon's standard error since the round began (the
        undefined-behaviour checker writes there) or in a client's output."""
        problems = []
        reports = self.sanitizer_reports()
        for report in reports:
            try:
                with open(report, errors="replace") as text:
                    first = next((l.strip() for l in text if SANITIZER_LINE.search(l)), "")
            except OSError:
                first = ""
            problems.append("sanitizer report %s: %s" % (os.path.basename(report), first[:300]))
        texts = [("daemon", self.host_err(self.round_log_start))] + sorted((outputs or {}).items())
        for who, text in texts:
            lines = [l for l in text.splitlines() if SANITIZER_LINE.search(l)]
            if lines:
                problems.append("sanitizer report (%s): %s" % (who, lines[0].strip()[:300]))
        return problems

    def describe_ms(self):
        """The fastest of three host.describe calls in milliseconds, None
        when none of them answered within --describe-ms."""
        limit = self.options.describe_ms
        answered = []
        for _ in range(3):
            started = time.monotonic()
            try:
                out = self.client_once(["--timeout", str(limit), "--deadline", str(limit), "call", "host.describe"],
                                       seconds=limit / 1000 + 10)
            except subprocess.TimeoutExpired:
                out = ""
            took = (time.monotonic() - started) * 1000
            if re.search(r'^reply .*"result"', out, re.M):
                answered.append(took)
        return min(answered) if answered else None

    def evidence(self, round_dir, clients, plan):
        """What the round left to judge: the daemon's state and log, its
        panes, its load and memory, and each client's end and output."""
        places = session_places([self.anchor_output] + [c.output for c in clients.values()])
        found = {"markers": plan.get("markers", []), "crowded": bool(plan.get("crowd")), "clients": clients,
                 "sanitizer": self.sanitizer_problems({n: c.output for n, c in clients.items()}),
                 "ending_calls": ending_calls(round_dir, clients, places), "anchor": self.anchor_session,
                 "round_dir": round_dir, "asked": {m for c in clients.values() for m in re.findall(
                     r"^question structure .* method=(\S+)$", c.output, re.M)}, "status": None, "leftovers": [], "busy": None,
                 "describe_ms": None, "rss": None, "growth": None}
        if self.host.poll() is None:
            # Every pane whose program ended is reaped: no child of the
            # daemon stays a zombie, and no program of the round outlives it.
            until = time.monotonic() + 15
            while self.host.poll() is None:
                found["leftovers"] = [c for c in children_of(self.host.pid) if c[1] == "Z" or c[2] == "cat" or
                                      c[2].startswith("python")]
                if not found["leftovers"] or time.monotonic() > until:
                    break
                time.sleep(0.1)
            found["busy"] = cpu_share(self.host.pid, 1.5)
            found["describe_ms"] = self.describe_ms()
            if found["describe_ms"] is None:
                # One that did not answer may be ending: then its end is
                # what is judged.
                try:
                    self.host.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            rss = rss_mb(self.host.pid) if self.host.poll() is None else None
            if rss is not None:
                found["rss"] = rss
                found["growth"] = max(rss, self.round_peak) - self.round_start_rss
                found["peak"] = max(rss, self.round_peak)
        found["status"] = self.host.poll()
        self.host_log.flush()
        found["log"] = self.host_err(self.round_log_start)
        return found

    # ---- a round

    def write_plan(self, plan, round_dir):
        os.makedirs(round_dir, exist_ok=True)
        saved = dict(plan)
        saved["files"] = sorted(plan["files"])
        for name, data in plan["files"].items():
            with open(os.path.join(round_dir, name), "wb") as out:
                out.write(data)
        with open(os.path.join(round_dir, "plan.json"), "w") as out:
            json.dump(saved, out, indent=1)

    def expand(self, line, round_dir):
        return (line.replace("{go}", os.path.join(round_dir, "go"))
                .replace("{stalled}", os.path.join(round_dir, "stalled")).replace("{python}", sys.executable)
                .replace("{self}", SELF).replace("{dir}", round_dir))

    def sample(self):
        """Notes the daemon's resident memory, at most every quarter second."""
        now = time.monotonic()
        if self.host is None or now - getattr(self, "sampled", 0) < 0.25:
            return
        self.sampled = now
        rss = rss_mb(self.host.pid)
        if rss is not None:
            self.round_peak = max(self.round_peak, rss)

    def pause(self, seconds):
        until = time.monotonic() + seconds
        while True:
            self.sample()
            left = until - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(0.1, left))

    def run_round(self, plan, round_dir):
        self.host_log.flush()
        self.round_log_start = os.path.getsize(os.path.join(self.dir, "host.err"))
        seconds = plan["seconds"]
        deadline_ms = str((seconds + 25) * 1000)
        self.round_start_rss = rss_mb(self.host.pid) or 0
        self.round_peak = self.round_start_rss
        started = time.monotonic()
        clients = {}
        over = os.path.join(round_dir, "over")
        # The anchor's session is followed through the round: its structure
        # records tell which panes, tabs and windows hold it, for the calls
        # that may end it.
        if self.anchor_session is not None:
            clients["watcher"] = self.start_client(round_dir, "watcher", "watcher",
                                                   ["--timeout", "20000", "--deadline", "600000", "script",
                                                    "--session", str(self.anchor_session)],
                                                   ["@until 600000 {dir}/over", "@bye"], True)
        # The panes: each controller makes a session and, once told, runs
        # the pane's program in it.
        for index, pane in enumerate(plan["panes"]):
            name = "controller-%d" % index
            clients[name] = self.start_client(round_dir, name, "controller",
                                              ["--timeout", "20000", "--deadline", deadline_ms, "script", "--target",
                                               pane.get("target", "session")] + pane["greet"], pane["controller"],
                                              True)
        sessions = {}
        until = time.monotonic() + 30
        while len(sessions) < len(plan["panes"]) and time.monotonic() < until:
            for index in range(len(plan["panes"])):
                if index in sessions:
                    continue
                try:
                    with open(os.path.join(round_dir, "controller-%d.out" % index), errors="replace") as out:
                        match = re.search(r"^welcome .* session=(\d+)", out.read(), re.M)
                except OSError:
                    match = None
                if match:
                    sessions[index] = int(match.group(1))
                elif clients["controller-%d" % index].process.poll() is not None:
                    sessions[index] = None
            time.sleep(0.05)
        events = []  # (when, what, arguments)
        for index, pane in enumerate(plan["panes"]):
            session = sessions.get(index)
            if session is None:
                continue
            self.figures["panes"] += 1
            for number, follower in enumerate(pane["followers"]):
                name = "follower-%d-%d" % (index, number)
                args = ["--timeout", "20000", "--deadline", deadline_ms]
                if follower["style"] == "resume":
                    args += ["--save-welcome", os.path.join(round_dir, name + ".welcome")]
                args += ["script", "--session", str(session)] + follower["greet"]
                clients[name] = self.start_client(round_dir, name, "follower", args,
                                                  [HELD] + follower["script"], follower["app"])
                if "kill_ms" in follower:
                    events.append((follower["kill_ms"] / 1000, "kill", (name, index, session, follower)))
        # The controllers start their programs once the followers are on
        # (bound, or gone).
        until = time.monotonic() + 20
        waiting = [name for name in clients if name.startswith("follower-")]
        while waiting and time.monotonic() < until:
            for name in list(waiting):
                try:
                    with open(os.path.join(round_dir, name + ".out"), errors="replace") as out:
                        bound = re.search(r"^pane-bound 1 ", out.read(), re.M)
                except OSError:
                    bound = None
                if bound or clients[name].process.poll() is not None:
                    waiting.remove(name)
            self.pause(0.05)
        open(os.path.join(round_dir, "go"), "w").close()
        go = time.monotonic()
        stand_in = self.stand_in(go, clients, len(plan["callers"]), round_dir)
        # The stall stand-in's callers hold their calls until the daemon is
        # stopped: else a fast daemon answers the calls it owes at once
        # before the stop lands, and the stop finds the callers waiting on
        # a call a person was asked to approve, which may rightly wait.
        held = ["@until 20000 {stalled}"] if self.options.stand_in[0] == "stall" else []
        for number, caller in enumerate(plan["callers"]):
            name = "caller-%d" % number
            args = ["--timeout", "5000", "--deadline", str(seconds * 1000), "script"]
            session = sessions.get(caller["pane"])
            # On a pane, as the person's app: anything else waits for a
            # consent nobody gives.
            on_pane = caller["target"] == "session" and bool(session)
            args += ["--session", str(session)] if on_pane else ["--target", "control"]
            clients[name] = self.start_client(round_dir, name, "caller", args, held + caller["lines"], on_pane)
            self.figures["calls"] += sum(1 for line in caller["lines"] if not line.startswith("@") or
                                         line.startswith("@send "))
        for number, raw in enumerate(plan["raw"]):
            session = sessions.get(raw["pane"])
            on_pane = raw["target"] == "session" and bool(session)
            target = ["--session", str(session)] if on_pane else ["--target", "control"]
            events.append((number * seconds / max(1, len(plan["raw"])), "raw", (number, target, raw["hex"], on_pane)))
        events.sort(key=lambda e: e[0])
        while events:
            when, what, arguments = events.pop(0)
            self.pause(go + when - time.monotonic())
            if what == "kill":
                name, index, session, follower = arguments
                self.processes.stop(clients[name].process)
                clients[name].killed = True
                self.figures["lost"] += 1
                if follower["style"] == "resume":
                    resumed = self.resume(round_dir, name, session, follower, deadline_ms)
                    if resumed is not None:
                        clients[name + "-resumed"] = resumed
            elif what == "raw":
                number, target, hex_, on_pane = arguments
                name = "raw-%d" % number
                path = os.path.join(round_dir, name + ".out")
                with open(path, "wb") as out:
                    process = self.processes.start(
                        self.client_argv("--timeout", "2000", "--deadline", "5000", "greet", *target, "--then", hex_,
                                         app=on_pane), self.env("client"), out)
                clients[name] = Client(process, "raw", 5, path)
                self.figures["raw"] += 1
        if plan.get("crowd"):
            self.crowd(plan, round_dir, clients, deadline_ms)
        # Each client ends by its own deadline; one that runs on well past
        # it is hung, and ended. The watcher is told once the rest are done.
        while any(c.process.poll() is None and time.monotonic() < c.deadline + CLIENT_GRACE
                  for n, c in clients.items() if n != "watcher"):
            self.pause(0.1)
        open(over, "w").close()
        if "watcher" in clients:
            clients["watcher"].deadline = time.monotonic()
            while clients["watcher"].process.poll() is None and \
                    time.monotonic() < clients["watcher"].deadline + CLIENT_GRACE:
                self.pause(0.1)
        if stand_in is not None:
            stand_in.set()
        for client in clients.values():
            client.hung = client.process.poll() is None and not client.killed
            self.processes.stop(client.process)
            try:
                with open(client.path, errors="replace") as out:
                    client.output = out.read()
            except OSError:
                client.output = ""
        self.figures["replies"] += sum(len(re.findall(r"^reply ", c.output, re.M)) for c in clients.values())
        found = self.evidence(round_dir, clients, plan)
        problems, idle = judge(found, self.options)
        self.end_judged = found["status"] is not None
        self.figures["idle"] += idle
        if idle:
            note("round %d: the daemon stopped as an idle daemon after calls that may end a session: %s" % (
                plan["round"], ", ".join(call for call, named in found["ending_calls"]
                                         if self.anchor_session in named)))
        self.figures["markers"] += sum(1 for index, marker in enumerate(plan.get("markers", [])) if re.search(
            r"^(metadata|structure) .*" + re.escape(marker), clients["controller-%d" % index].output, re.M))
        self.close_round(found)
        return problems, time.monotonic() - started

    def close_round(self, found):
        """After a round's verdict: its figures of the daemon, the start of
        the next round's log, and no program of the round left."""
        if found["describe_ms"] is not None:
            self.figures["describe_ms"].append(found["describe_ms"])
        if found["rss"] is not None:
            self.figures["rss"].append(found["rss"])
            self.figures["growth"].append(found["growth"])
        self.host_log.flush()
        self.round_log_start = os.path.getsize(os.path.join(self.dir, "host.err"))
        self.end_round_programs()

    def stand_in(self, go, clients, callers, round_dir):
        """The stand-in of FUZZ_LIVE_STAND_IN that acts within a round,
        from its SECONDS (0) after the round's go on, until the round's
        clients are done: kill-panes kills every pane's program, every 50
        ms; stall stops the daemon for STALL_SECONDS, once, as soon as the
        CALLERS callers of the round (in CLIENTS, as they start) are on,
        then makes the file "stalled" in ROUND_DIR, which the callers wait
        for before they call. The event returned stops it (a stalled daemon
        goes on at once)."""
        kind, delay = self.options.stand_in
        if kind not in ("kill-panes", "stall"):
            return None
        stop = threading.Event()
        host = self.host
        start = go + delay

        def kill():
            while not stop.wait(0.05):
                if time.monotonic() < start:
                    continue
                if host.poll() is not None:
                    return
                for pid, state, _ in children_of(host.pid):
                    # A pane's program leads a session of its own; the
                    # leak checker's helper at the daemon's exit does not.
                    try:
                        if state != "Z" and os.getsid(pid) == pid:
                            os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass

        def callers_on():
            """Every caller of the round has been welcomed, or has ended."""
            for number in range(callers):
                client = clients.get("caller-%d" % number)
                if client is None:
                    return False
                if client.process.poll() is not None:
                    continue
                try:
                    with open(client.path, errors="replace") as out:
                        if not re.search(r"^welcome ", out.read(), re.M):
                            return False
                except OSError:
                    return False
            return True

        def stall():
            # Once the callers are on: the calls they then make go
            # unanswered. They call only once the daemon is stopped, or
            # once this gave up stopping it.
            gate = os.path.join(round_dir, "stalled")
            until = start + 20
            try:
                while time.monotonic() < start or not callers_on() and time.monotonic() < until:
                    if stop.wait(0.02) or host.poll() is not None:
                        return
                try:
                    os.kill(host.pid, signal.SIGSTOP)
                    open(gate, "w").close()
                    stop.wait(STALL_SECONDS)
                finally:
                    try:
                        os.kill(host.pid, signal.SIGCONT)
                    except OSError:
                        pass
            finally:
                open(gate, "w").close()

        threading.Thread(target=kill if kind == "kill-panes" else stall, daemon=True).start()
        return stop

    def end_round_programs(self):
        """Ends what the round left running in the daemon's panes (shells
        whose program never came), sparing the anchor's shell."""
        if self.host is None or self.host.poll() is not None:
            return
        # A call may have ended the anchor's session: a new one comes first,
        # so that ending the rest never leaves the daemon without a session.
        if not self.anchor_runs():
            self.make_anchor()
            if self.anchor is None:
                return  # the next round starts with the finding
        for pid, state, _ in children_of(self.host.pid):
            if pid != self.anchor and state != "Z":
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    # ---- findings

    def save_finding(self, plan, round_dir, problems):
        kind = re.sub(r"[^a-z0-9]+", "-", problems[0].split(":")[0].lower()).strip("-")[:40]
        target = os.path.join(self.dir, "findings", "seed%s-round%d-%s" % (plan["seed"], plan["round"], kind))
        if os.path.exists(target):
            shutil.rmtree(target)
        shutil.copytree(round_dir, target, ignore=shutil.ignore_patterns("records", "go", "stalled"))
        for report in self.sanitizer_reports():
            shutil.move(report, os.path.join(target, "sanitizer-" + os.path.basename(report)))
        # The daemon's standard error since it started, its last 200 kB.
        err = self.host_err(self.host_log_start)
        with open(os.path.join(target, "host.err"), "w") as out:
            out.write(err[-200000:])
        with open(os.path.join(target, "problems.txt"), "w") as out:
            out.write("\n".join(problems) + "\n")
        replay = "scripts/fuzz-live --replay %s" % target
        if self.options.given_executables:
            replay += " --host %s --client %s" % (self.options.host, self.options.client)
        self.findings.append((problems, replay))
        note("FINDING in round %d (seed %s):" % (plan["round"], plan["seed"]))
        for problem in problems:
            print("    " + problem, flush=True)
        print("    saved in %s\n    replay: %s" % (target, replay), flush=True)


# ------------------------------------------------------------- main road

def build(jobs):
    subprocess.run(["./scripts/setup"], cwd=ROOT, check=True)
    subprocess.run(["cmake", "-S", ".", "-B", "build-test", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None",
                    "-DTALVENRIK_SANITIZE=ON", "-DTALVENRIK_TESTS=ON", "-DTALVENRIK_WERROR=ON",
                    "-DTALVENRIK_SHARED_LIBS=ON", "-DTALVENRIK_UNITY_LIBRARIES=ON"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "build-test", "-j", str(jobs), "--target", "talvenrik-host", "host-client",
                    "catalogue-dump"], cwd=ROOT, check=True)
    built = os.path.join(ROOT, "build-test")
    return (os.path.join(built, "talvenrik-host"), os.path.join(built, "tools", "host-client"),
            os.path.join(built, "tools", "catalogue-dump"))


def parse(argv):
    # The usage is the entry point's docstring.
    usage = sys.modules["__main__"].__doc__ or ""
    parser = argparse.ArgumentParser(prog="scripts/fuzz-live", description=usage.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=int, default=300)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--rounds", type=int, help="stop after this many rounds")
    parser.add_argument("--round-seconds", type=int, default=12)
    parser.add_argument("--panes", type=int, default=4)
    parser.add_argument("--rss-mb", type=int, default=1536, help="the bound of the daemon's resident memory")
    parser.add_argument("--growth-mb", type=int, default=768,
                        help="the bound of its growth within one round over its size at the round's start")
    parser.add_argument("--describe-ms", type=int, default=1000)
    parser.add_argument("--no-crowds", action="store_true", help="no round crowds a workspace (they take long)")
    parser.add_argument("--keep-going", action="store_true", help="after a finding, restart the daemon and go on")
    parser.add_argument("--out", help="the folder that holds each run's folder (build-test/fuzz-live)")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder when nothing was found")
    parser.add_argument("--host")
    parser.add_argument("--client")
    parser.add_argument("--catalogue")
    parser.add_argument("--replay", metavar="FINDING_DIR")
    parser.add_argument("--repeat", type=int, default=1, help="with --replay: how many times")
    parser.add_argument("--take-over-every", type=int, default=4, metavar="N",
                        help="every Nth round is a take-over round (4; 0: none)")
    parser.add_argument("--play", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--hop-play", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.seconds < 1 or options.round_seconds < 2 or options.panes < 1 or options.take_over_every < 0:
        parser.error("SECONDS, --round-seconds (at least 2) and --panes must be positive")
    wanted = os.environ.get("FUZZ_LIVE_STAND_IN", "")
    match = STAND_IN.fullmatch(wanted)
    if wanted and not match:
        parser.error("FUZZ_LIVE_STAND_IN takes kill-panes[:SECONDS], stall[:SECONDS], hang-at-stop, die-at-stop or "
                     "clear-at-hop, "
                     "not %s" % ascii(wanted))
    options.stand_in = (match.group(1) or match.group(0), float(match.group(2) or 0)) if wanted else (None, 0.0)
    return options


def main(argv):
    options = parse(argv)
    if options.play:
        return play(*options.play)
    if options.hop_play:
        path, part, go = options.hop_play
        return hop_play(path, "fuzz-live-%s-rests" % part, go)
    options.given_executables = bool(options.host and options.client)
    if not options.given_executables:
        options.host, options.client, catalogue = build(os.environ.get("FUZZ_BUILD_JOBS", os.cpu_count() or 4))
        options.catalogue = options.catalogue or catalogue
    options.host = os.path.abspath(options.host)
    options.client = os.path.abspath(options.client)
    replayed = None
    if options.replay:
        with open(os.path.join(options.replay, "plan.json")) as source:
            replayed = json.load(source)
        files = {}
        for name in replayed["files"]:
            with open(os.path.join(options.replay, name), "rb") as data:
                files[name] = data.read()
        replayed["files"] = files
        options.seed = replayed["seed"]
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 31)
    # Each run has a folder of its own under --out; a run without a finding
    # leaves nothing behind.
    run_dir = os.path.join(os.path.abspath(options.out or os.path.join(ROOT, "build-test", "fuzz-live")),
                           "%s-%s-%d" % (options.seed, time.strftime("%Y%m%d-%H%M%S"), os.getpid()))
    os.makedirs(run_dir)
    run = Run(options, run_dir)

    def stop(signum, _frame):
        raise KeyboardInterrupt

    # Ctrl-C too, even when the run was started with SIGINT ignored (as a
    # shell's background job is).
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    status = 0
    try:
        run.start_host()
        methods = run.methods()
        catalogue = run.catalogue()
        note("seed %s, run folder %s, %d methods" % (options.seed, run_dir, len(methods)))
        started = time.monotonic()
        number = 0
        while True:
            if replayed is not None:
                if number >= options.repeat:
                    break
                plan = replayed
            else:
                if options.rounds is not None and number >= options.rounds:
                    break
                if options.rounds is None and time.monotonic() - started >= options.seconds:
                    break
                if options.take_over_every and (number + 1) % options.take_over_every == 0:
                    plan = make_take_over_plan(options.seed, number, options.panes)
                else:
                    plan = make_plan(options.seed, number, options.round_seconds, options.panes, methods,
                                     catalogue, run_dir, not options.no_crowds)
            round_dir = os.path.join(run_dir, "rounds", str(number))
            if os.path.exists(round_dir):
                shutil.rmtree(round_dir)
            run.write_plan(plan, round_dir)
            between = run.ensure_host()
            if plan.get("take_over"):
                problems, took = run.run_take_over_round(plan, round_dir)
            else:
                problems, took = run.run_round(plan, round_dir)
            problems = between + problems
            run.figures["rounds"] += 1
            alive = run.host.poll() is None
            memory = ("RSS %.0f MB (in the round up to +%.0f MB)" % (run.figures["rss"][-1], run.figures["growth"][-1])
                      if alive and run.figures["rss"] else "the daemon ended (status %s)" % run.host.returncode)
            note("round %d: %d panes, %.1f s, %s%s" % (
                plan["round"], len(plan["panes"]), took, memory,
                ", crowd" if plan.get("crowd") else ", take-over" if plan.get("take_over") else "") +
                 ("" if not problems else ", %d problem(s)" % len(problems)))
            if problems:
                # Going on, the daemon is stopped first: how it ends at its
                # SIGTERM is judged with the round.
                stopped = run.stop_host() if options.keep_going else None
                run.save_finding(plan, round_dir, problems + ([stopped] if stopped else []))
                if not options.keep_going:
                    break
                run.processes.end_carriers()
            elif not options.keep:
                shutil.rmtree(round_dir, ignore_errors=True)
            number += 1
    except KeyboardInterrupt:
        note("interrupted")
        status = 130
    finally:
        run.processes.stop_all()
        problem = run.stop_host() if run.host is not None else None
        run.processes.end_carriers()
        shutil.rmtree(run.control, ignore_errors=True)
        reports = run.sanitizer_problems() if status == 0 else []
        if problem or reports:
            problems = ([problem] if problem else []) + reports
            last = os.path.join(run_dir, "rounds")
            os.makedirs(last, exist_ok=True)
            run.save_finding({"seed": options.seed, "round": -1, "files": {}}, last, problems)
    figures = run.figures
    rss = figures["rss"]
    described = figures["describe_ms"]
    note("%d rounds, %d panes (%d markers shown), %d clients (%d lost, %d resumed), %d crowds, %d calls (%d replies), "
         "%d raw frame sets, %d idle stops, %d take-overs (%d holds ended after a refusal), RSS %s MB, host.describe %s ms, %d finding(s)" % (
             figures["rounds"], figures["panes"], figures["markers"], figures["clients"], figures["lost"],
             figures["resumed"], figures["crowds"], figures["calls"], figures["replies"], figures["raw"],
             figures["idle"], figures["hops"], figures["remedies"],
             "%.0f-%.0f" % (min(rss), max(rss)) if rss else "?",
             "%.0f-%.0f" % (min(described), max(described)) if described else "?", len(run.findings)))
    for problems, replay in run.findings:
        print("    %s\n      replay: %s" % (problems[0], replay))
    if not run.findings and not options.keep:
        shutil.rmtree(run_dir, ignore_errors=True)
    if status:
        return status
    return 1 if run.findings else 0
