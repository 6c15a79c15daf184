"""The processes of a run: starting and ending them, the guardian, and what
/proc tells of them."""

import os
import shutil
import signal
import subprocess
import time

from .common import TOKEN_NAME


# --------------------------------------------------------------- processes

class Processes:
    """Every process the run starts, each the leader of its own group."""

    def __init__(self, token):
        self.token = token
        self.live = []

    def start(self, argv, env, out, stdin=subprocess.DEVNULL):
        process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.live.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass
        process.wait()
        if process in self.live:
            self.live.remove(process)

    def stop_all(self):
        for process in list(self.live):
            self.stop(process)

    def carrying_token(self):
        """Pids of the processes whose environment holds the run's token."""
        mark = ("%s=%s" % (TOKEN_NAME, self.token)).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if mark in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def end_carriers(self, spare=()):
        for _ in range(50):
            pids = [pid for pid in self.carrying_token() if pid not in spare]
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.05)


def start_guardian(token, control):
    """Ends every process carrying the token once this run has ended,
    however, and removes the control directory."""
    script = r'''
      tail --pid="$1" -s 0.2 -f /dev/null
      for round in $(seq 300); do
        pids=$(grep -lzxF "$2" /proc/[0-9]*/environ 2>/dev/null | sed 's,/proc/\([0-9]*\)/environ,\1,')
        [ -n "$pids" ] || break
        kill -9 $pids 2>/dev/null
        sleep 0.2
      done
      rm -rf "$3"'''
    subprocess.Popen(["setsid", "-f", "bash", "-c", script, "guardian", str(os.getpid()),
                      "%s=%s" % (TOKEN_NAME, token), control], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env={k: v for k, v in os.environ.items() if k != TOKEN_NAME})


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid, errors="replace") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def cpu_share(pid, seconds):
    """The share of one core PID used over SECONDS."""
    def ticks():
        with open("/proc/%d/stat" % pid, errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    try:
        before = ticks()
        started = time.monotonic()
        time.sleep(seconds)
        used = ticks() - before
    except (OSError, ValueError, IndexError):
        return None
    return used / os.sysconf("SC_CLK_TCK") / (time.monotonic() - started)


def install_copy(source, path):
    """SOURCE copied to PATH by a rename, as a package manager installs."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy2(source, path + ".next")
    os.rename(path + ".next", path)
    return path


def newer_build(path):
    """A newer build at PATH: the program there with one byte more (a new
    file, so a new socket name), renamed over it."""
    shutil.copy2(path, path + ".next")
    with open(path + ".next", "ab") as out:
        out.write(b"\n")
    os.rename(path + ".next", path)


def start_time(pid):
    """When PID started (in clock ticks since boot), None when it is gone
    or a zombie: with the pid, it names one process."""
    try:
        with open("/proc/%d/stat" % pid, errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def children_of(pid):
    """(pid, state, command) of each child of PID."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, errors="replace") as stat:
                line = stat.read()
        except OSError:
            continue
        command = line[line.index("(") + 1:line.rindex(")")]
        fields = line[line.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(entry), fields[0], command))
    return out
