#!/bin/bash
# config.toml as the daemon meets it, seen from outside: one that is no
# regular file (a FIFO, a device, a directory) is named in the log and not
# read, and the daemon starts at once with the defaults, never waiting on it;
# lines it does not take reach the log with their control bytes escaped, and
# a byte-order mark is read as text of the first line.
#
# usage: config_from_outside.sh HOST_EXECUTABLE
set -u

host=$1
. "$(dirname "$0")/outside_common.sh"
private_home config
unset XDG_CONFIG_HOME

end_with_test
config_dir=$HOME/.config/talvenrik
config=$config_dir/config.toml
mkdir -p "$config_dir"

# start WHAT: --ensure-daemon in the background, which must end within the
# deadline; its status in $status, its errors in $work/ensure.err, the
# daemon's pid in $pid and its log in $log.
start() {
  "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err" &
  local starter=$!
  wait_for_exit "$starter" "--ensure-daemon beside $1" || { kill "$starter"; return 1; }
  wait "$starter"
  status=$?
  pid=$(daemon_pid)
  log=$(ls "$TALVENRIK_HOME"/host-*.log 2>/dev/null | head -n 1)
}

# stop WHAT: the daemon ends on SIGTERM.
stop() {
  [ -n "$pid" ] || return 0
  kill "$pid"
  wait_for_exit "$pid" "the daemon started beside $1"
}

# ---- no regular file: named, not read, the defaults apply

# kind NAME: makes config.toml the thing NAME; prints how the log names it.
kind() {
  rm -rf "$config"
  case $1 in
    fifo) mkfifo "$config" && echo "a FIFO" ;;
    zero) ln -s /dev/zero "$config" && echo "a character device" ;;
    directory) mkdir "$config" && echo "a directory" ;;
  esac
}

for thing in fifo zero directory; do
  named=$(kind "$thing")
  rm -f "$TALVENRIK_HOME"/host-*.log
  start "a config.toml that is $named" || continue
  [ "$status" = 0 ] || fail "$thing: --ensure-daemon ended with $status: $(cat "$work/ensure.err")"
  [ -n "$pid" ] || fail "$thing: no daemon serves"
  wait_for_log_line "$log" "^talvenrik-host: the configuration $config is $named, not a regular file; it is not read, and the defaults apply$"
  stop "$thing"
done

# ---- lines it does not take, escaped in the log

rm -rf "$config"
printf '[font]\nfamily = 7\033]0;V\007\n"ke\033y" = 1\n' >"$config"
rm -f "$TALVENRIK_HOME"/host-*.log
start "a config.toml with control bytes"
[ "$status" = 0 ] || fail "beside control bytes --ensure-daemon ended with $status: $(cat "$work/ensure.err")"
wait_for_log_line "$log" '^talvenrik: config:2: not a setting this reader understands: family = 7\\x1b]0;V\\x07 '
wait_for_log_line "$log" '^talvenrik: config:3: no setting named font\."ke\\x1by" '
grep -q "$(printf '[\033\007]')" "$log" && fail "a control byte of config.toml reached the log"
stop "control bytes"

# ---- a byte-order mark is text of the first line

rm -rf "$config"
printf '\357\273\277[font]\nsize = 12\n' >"$config"
rm -f "$TALVENRIK_HOME"/host-*.log
start "a config.toml that opens with a byte-order mark"
[ "$status" = 0 ] || fail "beside a byte-order mark --ensure-daemon ended with $status: $(cat "$work/ensure.err")"
# The header behind the mark is no header, so the key after it has no table.
wait_for_log_line "$log" '^talvenrik: config:1: not a setting this reader understands: .*\[font\] '
wait_for_log_line "$log" '^talvenrik: config:2: no setting named size '
stop "a byte-order mark"

if [ "$failures" -ne 0 ]; then
  echo "=== daemon log"
  tail -n 40 "$log" 2>/dev/null
  exit 1
fi
echo "config from outside: ok"
