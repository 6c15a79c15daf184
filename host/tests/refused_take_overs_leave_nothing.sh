#!/bin/bash
# Take-overs that took nothing, seen from outside: a host serves, and six
# builds at another path (each a socket name of its own, which the host
# does not take for its successor) start with --take-over, four detached
# and two in the foreground. Each is refused and exits 1; none leaves a
# file behind: its socket, pid file, lock file and (detached) the log whose
# lines it showed. Then a newer build at the program's path is killed
# (SIGKILL) while it asks a host whose pane keeps printing: its socket, pid
# file and lock file stay, and the next take-over, refused in turn,
# removes them. The host serves on, its own files in place.
#
# usage: refused_take_overs_leave_nothing.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home refused-leave

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))
start_answering

entries() { ls -A "$TALVENRIK_HOME" | sort; }
# What the directory holds now that it did not hold before ($before),
# but for what the serving host writes of its own (its records) and the
# notes it leaves a newer host that asks while a pane is busy.
new_entries() {
  comm -13 <(printf '%s\n' "$before") <(entries) | grep -v "^$(basename "${host_socket%.sock}")\.\|^busy-pane-" |
    tr '\n' ' '
}
no_new_entries() { [ -z "$(new_entries)" ]; }

start_host "the host"
before=$(entries)
say "before: $(echo "$before" | tr '\n' ' ')"

# refused N FORM: a build at another path, one that differs in N bytes,
# starts with --take-over in FORM (detached or foreground); it must exit 1
# having taken nothing, and leave no file behind.
refused() {
  local n=$1 form=$2 status
  mkdir -p "$work/elsewhere-$n"
  cp "$program" "$work/elsewhere-$n/talvenrik-host"
  head -c "$n" /dev/zero >>"$work/elsewhere-$n/talvenrik-host"
  if [ "$form" = detached ]; then
    "$work/elsewhere-$n/talvenrik-host" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/refused-$n.err"
  else
    "$work/elsewhere-$n/talvenrik-host" --daemon --take-over --quic-port -1 >/dev/null 2>"$work/refused-$n.err"
  fi
  status=$?
  say "refused $n, $form ($status): $(tr '\n' '|' <"$work/refused-$n.err")"
  [ "$status" -eq 1 ] || fail "refused take-over $n ($form) exited with $status"
  line_in "$work/refused-$n.err" "^talvenrik-host: process $host_pid kept its sessions \(not the successor\)$" ||
    fail "refused take-over $n ($form) did not say why: $(cat "$work/refused-$n.err")"
  if [ "$form" = detached ]; then
    # It showed what it logged, and the log went.
    line_in "$work/refused-$n.err" '^talvenrik-host: the new daemon took no session and exited$' ||
      fail "refused take-over $n did not say it exited, its log gone: $(cat "$work/refused-$n.err")"
  fi
  wait_for "refused take-over $n ($form) to leave nothing behind" no_new_entries ||
    say "left by $n: $(new_entries)"
}

n=1
for form in detached foreground detached detached foreground detached; do
  refused "$n" "$form"
  n=$((n + 1))
done
after=$(entries | wc -l)
[ "$after" -le $(($(echo "$before" | wc -l) + 2)) ] ||
  fail "six refused take-overs grew the directory from $(echo "$before" | wc -l) to $after entries: $(new_entries)"

# A newer build killed while it asks: it is held there by a pane that
# keeps printing, so that it lives until it is killed.
busy_printer_in_split
before=$(entries)
upgrade "$work/killed.err"
wait_for_log_line "$work/killed.err" '^talvenrik-host: a pane of .* is still busy; asking again in'
killed_pidfile=$(grep -lx "$successor" "$TALVENRIK_HOME"/host-*.pid 2>/dev/null)
kill -9 "$successor"
wait_for_exit "$successor" "the killed take-over"
if [ -n "$killed_pidfile" ]; then
  killed_stem=${killed_pidfile%.pid}
  for file in "$killed_stem.sock" "$killed_stem.pid" "$killed_stem.sock.lock"; do
    [ -e "$file" ] || say "the killed take-over left no $(basename "$file")"
  done
else
  fail "the killed take-over wrote no pid file: $(cat "$work/killed.err")"
fi
say "after the kill: $(new_entries)"

# The printer stops, so that nothing keeps the next one waiting, and the
# next take-over (refused) tidies what the killed one left.
for pid in $(cat "$work/pids"/[0-9]* 2>/dev/null); do kill "$pid" 2>/dev/null; done
refused "$n" detached
if [ -n "${killed_stem:-}" ]; then
  for file in "$killed_stem.sock" "$killed_stem.pid" "$killed_stem.sock.lock"; do
    [ -e "$file" ] && fail "$(basename "$file") of the killed take-over is still there"
  done
fi

# The host serves on, its own files in place.
alive "$host_pid" || fail "the host ended"
answering "$host_socket" | grep -qxF "$host_socket" || fail "the host does not answer"
for file in "$host_socket" "$host_socket.lock" "$host_pidfile" "$host_log"; do
  [ -e "$file" ] || fail "$(basename "$file") of the serving host is gone"
done
for pid in $(cat "$work/pids"/shell-*); do alive "$pid" || fail "shell $pid ended"; done

end_test "refused take-overs leave nothing"
