"""The take-over round: the twin daemon, the hop to a newer build and the
comparison of each pane with its twin."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from .common import SANITIZER_LINE, read_text
from .player import BATTERY_SECONDS
from .generation import HELD, HOP_MARKER_MS
from .judge import (HOLD_NAMES, answers_text, comeback_problem, judge, last_words, pane_views, remedy_of,
                    unshown_lines)
from .processes import children_of, install_copy, newer_build, rss_mb, start_time


# How long a take-over may take before it is hung: the handover itself
# must finish within 10 s; a loaded machine starts the newer build slowly.
HOP_SECONDS = 60
# How long after a take-over a stop signal ends the newer host (it serves on
# at one that comes within its first second).
HOP_SETTLE = 1.5


class Twin:
    """The twin daemon of a take-over round: its process, program, control
    directory, socket and log."""

    def log(self):
        try:
            with open(self.log_path, "rb") as err:
                err.seek(self.log_start)
                return err.read().decode("utf-8", "replace")
        except OSError:
            return ""


class TakeOverRounds:
    """The take-over round: a twin daemon beside the run's, the hop to a
    newer build, and the comparison of each pane with its twin."""

    # ---- a take-over round

    def start_twin(self):
        """A daemon beside the run's, from a copy of the same build at a path
        of its own, in a control directory of its own, that never hops: each
        pane of a take-over round has its twin there. (twin, problem)."""
        twin = Twin()
        twin.control = tempfile.mkdtemp(prefix="talvenrik-fuzz-twin-")
        os.chmod(twin.control, 0o700)
        twin.program = install_copy(self.options.host, os.path.join(self.dir, "twin-bin", "talvenrik-host"))
        twin.log_path = os.path.join(self.dir, "twin.err")
        with open(twin.log_path, "ab") as log:
            twin.log_start = log.tell()
            twin.process = subprocess.Popen([twin.program, "--daemon", "--quic-port", "-1"],
                                            env=self.env("twin", twin.control), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        until = time.monotonic() + 60
        while True:
            names = [n for n in os.listdir(twin.control) if n.startswith("host-") and n.endswith(".sock")]
            if names:
                twin.socket = os.path.join(twin.control, names[0])
                return twin, None
            if twin.process.poll() is not None or time.monotonic() > until:
                return twin, "twin-daemon: it did not serve within 60 s (status %s); its last words: %s" % (
                    twin.process.poll(), last_words(twin.log()))
            time.sleep(0.05)

    def stop_twin(self, twin):
        """SIGTERM to the twin daemon, which must end with status 0 within
        20 s; what is left of its panes' programs is ended. A problem or
        None."""
        problem = None
        programs = [pid for pid, _, _ in children_of(twin.process.pid)]
        if twin.process.poll() is None:
            twin.process.send_signal(signal.SIGTERM)
        try:
            status = twin.process.wait(20)
            if status != 0:
                problem = "twin-daemon: it ended with status %s at SIGTERM; its last words: %s" % (
                    status, last_words(twin.log()))
        except subprocess.TimeoutExpired:
            problem = "twin-daemon: it did not end within 20 s of SIGTERM"
            os.killpg(twin.process.pid, signal.SIGKILL)
            twin.process.wait()
        for pid in programs:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(twin.control, ignore_errors=True)
        return problem

    def take_over(self):
        """A newer build at the daemon's path takes it over, in the
        foreground with its standard error in the daemon's log. The problems
        of the hop; on success the newer daemon is self.host."""
        old = self.host
        newer_build(self.program)
        self.host_log.flush()
        start = os.path.getsize(os.path.join(self.dir, "host.err"))
        new = subprocess.Popen([self.program, "--daemon", "--take-over", "--quic-port", "-1"], env=self.env("host"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.host_log,
                               start_new_session=True)
        until = time.monotonic() + HOP_SECONDS
        while new.poll() is None and old.poll() is None and time.monotonic() < until:
            self.pause(0.05)

        def words():
            self.host_log.flush()
            # The refusals, not where the time went; kept whole for
            # hop_past_holds.
            self.hop_said = [line for line in self.host_err(start).splitlines()
                             if line.startswith("talvenrik-host:") and " took: " not in line]
            return "; ".join(ascii(line[:300]) for line in self.hop_said[-6:]) or "none"

        if new.poll() is not None:
            problems = ["take-over-refused: the newer build ended with status %s; the hosts said: %s" % (
                new.returncode, words())]
            if old.poll() is not None:
                problems.append("take-over-broken: the daemon ended too, status %s" % old.returncode)
            return problems
        if old.poll() is None:
            os.killpg(new.pid, signal.SIGKILL)
            new.wait()
            return ["take-over-broken: neither the daemon nor the newer build ended within %d s; the hosts said: %s"
                    % (HOP_SECONDS, words())]
        self.host = new
        self.hopped_at = time.monotonic()
        self.figures["hops"] += 1
        if old.returncode != 0:
            return ["take-over-broken: the daemon ended with status %s as it handed over; the hosts said: %s" % (
                old.returncode, words())]
        return []

    def run_take_over_round(self, plan, round_dir):
        """Each pane's program prints its hostile output and rests, in the
        daemon and in its twin; a newer build takes the daemon over; then
        each program asks its terminal the battery of questions, its twin
        at the same time, and each pane's screen and history are read from
        both: any difference is a finding, as is a hop that did not happen."""
        self.host_log.flush()
        self.round_log_start = os.path.getsize(os.path.join(self.dir, "host.err"))
        self.round_start_rss = rss_mb(self.host.pid) or 0
        self.round_peak = self.round_start_rss
        started = time.monotonic()
        problems = []
        clients = {}
        twin, problem = self.start_twin()
        if problem:
            self.stop_twin(twin)
            return [problem], time.monotonic() - started
        sides = (("hop", None), ("twin", twin))
        for index, pane in enumerate(plan["panes"]):
            # The typed line holds the marker only in parts.
            part = pane["marker"][len("fuzz-live-"):-len("-rests")]
            for side, host in sides:
                name = "%s-controller-%d" % (side, index)
                lines = ["@until-line 20000 pane-bound 1",
                         "@text 1 exec {python} {self} --hop-play {dir}/%s %s {dir}/hop-go\\n" % (pane["file"], part),
                         "@until-line %d %s" % (HOP_MARKER_MS, pane["marker"]), "@bye"]
                clients[name] = self.start_client(round_dir, name, "controller",
                                                  ["--timeout", "20000", "--deadline", str(HOP_MARKER_MS + 30000),
                                                   "script", "--target", "session"] + pane["greet"], lines, True,
                                                  host)
        self.wait_clients(clients)
        sessions = {}
        for name, client in clients.items():
            client.output = read_text(client.path)
            welcome = re.search(r"^welcome .* session=(\d+)", client.output, re.M)
            side, _, index = name.split("-")
            sessions[side, int(index)] = int(welcome.group(1)) if welcome else None
        rested = True
        for index, pane in enumerate(plan["panes"]):
            for side, _ in sides:
                controller = clients["%s-controller-%d" % (side, index)]
                if not re.search(r"^metadata .*" + re.escape(pane["marker"]), controller.output, re.M):
                    rested = False
                    problems.append("marker-missing: pane %d (%s-controller-%d) never showed %s: %s" % (
                        index, side, index, pane["marker"], controller.why()))
        # The programs of the round, known by their start, for their end:
        # after a hop they are no longer the daemon's children.
        programs = [(pid, start_time(pid)) for pid, state, _ in children_of(self.host.pid)
                    if state != "Z" and pid != self.anchor]
        hopped = False
        if rested:
            self.lose_comers(plan, round_dir, clients, sessions, twin)
            hop = self.hop_past_holds(plan, round_dir, sessions)
            problems += hop
            hopped = not hop and self.host.poll() is None
        if hopped and self.options.stand_in[0] == "clear-at-hop":
            for index, pane in enumerate(plan["panes"]):
                if sessions.get(("hop", index)) is not None:
                    self.client_once(["--timeout", "20000", "script", "--session", str(sessions["hop", index])] +
                                     pane["greet"], "".join(
                                         '{"jsonrpc":"2.0","id":%d,"method":"pane.clear","params":{"pane":1,'
                                         '"command":"%s"}}\n' % (n, c) for n, c in ((1, "screen"), (2, "scrollback")))
                                     + "@bye\n", app=True)
        if hopped:
            open(os.path.join(round_dir, "hop-go"), "w").close()
            problems += self.compare_twins(plan, round_dir, clients, sessions, twin)
            problems += self.bring_back_comers(plan, round_dir, clients, sessions)
        for pid, began in programs:
            if start_time(pid) == began:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        problem = self.stop_twin(twin)
        if problem:
            problems.append(problem)
        for client in clients.values():
            client.hung = client.process.poll() is None and not client.killed
            self.processes.stop(client.process)
            client.output = read_text(client.path)
        found = self.evidence(round_dir, clients, plan)
        twin_said = [line for line in twin.log().splitlines() if SANITIZER_LINE.search(line)]
        if twin_said:
            found["sanitizer"].append("sanitizer report (twin daemon): %s" % twin_said[0].strip()[:300])
        problems += ["pane-unshown: (twin daemon) %s" % ascii(line[:300]) for line in unshown_lines(twin.log())[:3]]
        verdict, idle = judge(found, self.options)
        problems = verdict + problems
        self.end_judged = found["status"] is not None
        self.figures["idle"] += idle
        self.figures["markers"] += sum(1 for index, pane in enumerate(plan["panes"]) if re.search(
            r"^metadata .*" + re.escape(pane["marker"]), clients["hop-controller-%d" % index].output, re.M))
        self.figures["panes"] += len(plan["panes"])
        self.close_round(found)
        return problems, time.monotonic() - started

    def compare_twins(self, plan, round_dir, clients, sessions, twin):
        """After the hop: each pane's answers to the battery, its screen and
        its history, as its program, an app's copy and pane.capture give
        them, against its twin's. The problems found."""
        problems = []
        until = time.monotonic() + BATTERY_SECONDS + 30
        answers = {}
        for index, pane in enumerate(plan["panes"]):
            for side in ("hop", "twin"):
                path = os.path.join(round_dir, "%s.answers-%s" % (pane["file"], side))
                while not os.path.exists(path) and time.monotonic() < until:
                    self.pause(0.05)
                answers[side, index] = answers_text(read_text(path)) if os.path.exists(path) else None
        names = []
        for index, pane in enumerate(plan["panes"]):
            for side, host in (("hop", None), ("twin", twin)):
                if sessions.get((side, index)) is None:
                    continue
                name = "%s-reader-%d" % (side, index)
                names.append(name)
                clients[name] = self.start_client(
                    round_dir, name, "follower", ["--timeout", "20000", "--deadline", "60000", "script", "--session",
                                                  str(sessions[side, index])] + pane["greet"],
                    # A fresh checkpoint first: the first copy may be
                    # one the host sent before it had read the pane whole.
                    [HELD, "@resync 1", "@screen 1", "@history 1",
                     '{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1,"source":"screen"}}',
                     '{"jsonrpc":"2.0","id":2,"method":"pane.capture","params":{"pane":1,"source":"tail",'
                     '"lines":100000}}', "@bye"], True, host)
        self.wait_clients(clients, names)
        for index, pane in enumerate(plan["panes"]):
            seen = {}
            for side in ("hop", "twin"):
                output = read_text(clients["%s-reader-%d" % (side, index)].path) \
                    if "%s-reader-%d" % (side, index) in clients else ""
                seen[side] = pane_views(output)
                seen[side]["answers"] = answers[side, index]
            if any(value is None for value in seen["hop"].values()):
                problems.append("lost-pane: pane %d (session %s): after the take-over %s; its twin gave %s" % (
                    index, sessions.get(("hop", index)),
                    ", ".join("no %s" % what for what, value in sorted(seen["hop"].items()) if value is None),
                    ", ".join(what for what, value in sorted(seen["twin"].items()) if value is not None) or
                    "nothing"))
                continue
            missing = [what for what, value in sorted(seen["twin"].items()) if value is None]
            if missing:
                problems.append("twin-daemon: pane %d's twin (session %s) gave no %s" % (
                    index, sessions.get(("twin", index)), ", ".join(missing)))
            for what in sorted(seen["hop"]):
                hop, other = seen["hop"][what], seen["twin"][what]
                if other is None or hop == other:
                    continue
                for side, value in (("hop", hop), ("twin", other)):
                    with open(os.path.join(round_dir, "pane-%d.%s-%s" % (index, what, side)), "w") as out:
                        out.write(value)
                at = next((i for i, (a, b) in enumerate(zip(hop, other)) if a != b), min(len(hop), len(other)))
                problems.append("twin-mismatch: pane %d (%s output): its %s after the take-over differs from its "
                                "twin's from character %d: %s where the twin has %s" % (
                                    index, pane["kind"], what, at, ascii(hop[max(0, at - 40):at + 80]),
                                    ascii(other[max(0, at - 40):at + 80])))
        return problems

    def hop_past_holds(self, plan, round_dir, sessions):
        """The take-over, past what the round left its panes holding. A
        refusal that names such a pane must name what ends the hold, as a
        person reads it (a tmux -CC pane's must name tmux): the round does
        that in the pane and in its twin, and takes over again, once for
        each such pane; a second refusal of the same pane is one for good.
        The problems of the hop."""
        held = {sessions.get(("hop", index)): index for index, pane in enumerate(plan["panes"])
                if pane.get("hold") and sessions.get(("hop", index)) is not None}
        remedied = []
        while True:
            problems = self.take_over()
            if not problems or any(not p.startswith("take-over-refused:") for p in problems) or \
                    self.host.poll() is not None:
                return problems
            named = [(int(session), line) for line in self.hop_said
                     for session in re.findall(r"\(session (\d+)\b", line) if int(session) in held]
            if not named:
                return problems
            session, line = named[-1]
            index = held[session]
            hold = plan["panes"][index]["hold"]
            if session in remedied:
                return ["take-over-refused: pane %d (left holding %s) was refused again after the round did what "
                        "its refusal said ends it; the hosts said: %s" % (index, HOLD_NAMES[hold], ascii(line[:400]))]
            if hold == "tmux" and "tmux" not in line:
                return ["take-over-refused: pane %d runs tmux in control mode (tmux -CC) and its refusal does not "
                        "name tmux: %s" % (index, ascii(line[:400]))]
            remedy = remedy_of(line)
            if remedy is None:
                return ["take-over-refused: pane %d (left holding %s) was refused with words that name nothing "
                        "that ends it: %s" % (index, HOLD_NAMES[hold], ascii(line[:400]))]
            remedied.append(session)
            path = os.path.join(round_dir, "%s.remedy-%d" % (plan["panes"][index]["file"], sum(
                1 for s in remedied if s == session)))
            with open(path + ".part", "wb") as out:
                out.write(remedy)
            os.rename(path + ".part", path)
            until = time.monotonic() + 20
            while not all(os.path.exists("%s.done-%s" % (path, side)) for side in ("hop", "twin")):
                if time.monotonic() > until:
                    return ["lost-pane: pane %d's program did not do what the refusal said ends its hold within "
                            "20 s" % index]
                self.pause(0.05)
            self.figures["remedies"] += 1

    def lose_comers(self, plan, round_dir, clients, sessions, twin):
        """Before the hop, the app that comes back after it: bound to the
        pane, then lost without a goodbye, and after it the newer lost apps
        of the plan, which may take its place among the pane's readers. An
        app that drives a pane sizes it to its view, undoing a size the
        program chose (DECCOLM), so the twin's pane is driven by one lost
        app of its own too: the twins differ by the hop alone."""
        for index, pane in enumerate(plan["panes"]):
            session = sessions.get(("hop", index))
            if "comeback" not in pane or session is None:
                continue
            name = "comer-%d" % index
            greet = ["script", "--session", str(session)] + pane["greet"]
            clients[name] = self.start_client(round_dir, name, "follower",
                                              ["--timeout", "20000", "--deadline", "30000", "--save-welcome",
                                               os.path.join(round_dir, name + ".welcome")] + greet,
                                              [HELD, "@wait 200"], True)
            lost = [name]
            if sessions.get(("twin", index)) is not None:
                lost.append("twin-comer-%d" % index)
                clients[lost[-1]] = self.start_client(
                    round_dir, lost[-1], "follower",
                    ["--timeout", "20000", "--deadline", "30000", "script", "--session",
                     str(sessions["twin", index])] + pane["greet"], [HELD, "@wait 200"], True, twin)
            self.wait_clients(clients, lost)
            for number in range(pane["comeback"]["newer"]):
                newer = "%s-newer-%d" % (name, number)
                clients[newer] = self.start_client(round_dir, newer, "follower",
                                                   ["--timeout", "20000", "--deadline", "30000"] + greet,
                                                   [HELD, "@wait 100"], True)
                lost.append(newer)
                if len(lost) % 8 == 0:
                    self.wait_clients(clients, lost[-8:])
            self.wait_clients(clients, lost)
            self.figures["lost"] += len(lost)

    def bring_back_comers(self, plan, round_dir, clients, sessions):
        """After the hop and the twins' comparison, each lost app of the
        round comes back with its resume record: it must be sent its pane,
        and its copy must be the one a reader of the pane holds."""
        problems = []
        names = []
        for index, pane in enumerate(plan["panes"]):
            name = "comer-%d" % index
            if name not in clients:
                continue
            comeback = self.resume(round_dir, name, sessions["hop", index],
                                   {"greet": pane["greet"], "script": ["@bye"]}, "60000")
            if comeback is None:
                problems.append("lost-comeback: pane %d: the app lost before the take-over left no resume record to "
                                "come back with: %s" % (index, clients[name].why()))
                continue
            clients[name + "-resumed"] = comeback
            names.append((index, name + "-resumed"))
        self.wait_clients(clients, [name for _, name in names])
        for index, name in names:
            output = read_text(clients[name].path)
            reader = read_text(clients["hop-reader-%d" % index].path) if "hop-reader-%d" % index in clients else ""
            problem = comeback_problem(output, pane_views(reader)["copy's screen"])
            if problem:
                problems.append("lost-comeback: pane %d (%s): %s" % (index, name, problem))
        return problems
