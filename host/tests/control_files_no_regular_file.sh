#!/bin/bash
# Something that is no regular file (a FIFO, a directory) where the daemon's
# pid file or its log belongs: --ensure-daemon is never held by it, names it
# in one line on standard error and leaves it as it is, and the daemon
# serves without it. Nothing of the test reads the pid file, which may be
# the FIFO: the daemons are found by the run's token.
#
# usage: control_files_no_regular_file.sh HOST_EXECUTABLE
set -u

host=$1
. "$(dirname "$0")/outside_common.sh"
private_home no-regular-file
trap 'for left in $(daemons_left); do stop_process "$left"; done; rm -rf "$work"' EXIT

# The files of this build's daemon: "host-" and the first 8 bytes of the
# SHA-256 of the executable, in hexadecimal.
stem=$TALVENRIK_HOME/host-$(sha256sum "$host" | cut -c 1-16)

# make_thing KIND PATH: makes PATH the thing KIND; prints how it is named.
make_thing() {
  case $1 in
    fifo) mkfifo "$2" && echo "a FIFO" ;;
    directory) mkdir "$2" && echo "a directory" ;;
  esac
}
# still KIND PATH: PATH is still that thing.
still() {
  case $1 in
    fifo) [ -p "$2" ] ;;
    directory) [ -d "$2" ] ;;
  esac
}

# The line --ensure-daemon says, by the file the thing stands at.
said() {
  case $1 in
    pid) echo "daemon: cannot write the pid file $2: it is $3, not a regular file, and is left as it is; the daemon serves without it" ;;
    log) echo "talvenrik-host: the log $2 is $3, not a regular file; it is left as it is and the daemon writes no log" ;;
  esac
}

for file in pid log; do
  for kind in fifo directory; do
    what="$kind at the $file"
    rm -rf "$TALVENRIK_HOME"/host-*
    path=$stem.$file
    named=$(make_thing "$kind" "$path")
    "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err" </dev/null &
    starter=$!
    wait_for_exit "$starter" "--ensure-daemon beside $what" || { kill "$starter"; continue; }
    wait "$starter"
    status=$?
    [ "$status" = 0 ] || fail "$what: --ensure-daemon ended with $status: $(cat "$work/ensure.err")"
    [ "$(cat "$work/ensure.err")" = "$(said "$file" "$path" "$named")" ] ||
      fail "$what: --ensure-daemon did not say it in one line: $(cat "$work/ensure.err")"
    # It serves: the next start finds it listening and starts no other.
    "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/again.err" </dev/null ||
      fail "$what: the daemon does not serve: $(cat "$work/again.err")"
    [ "$(daemons_left | wc -w)" = 1 ] || fail "$what: daemons running: $(daemons_left | tr '\n' ' ')"
    for left in $(daemons_left); do stop_process "$left"; done
    still "$kind" "$path" || fail "$what: it was not left as it was"
  done
done

[ "$failures" = 0 ] || exit 1
echo "control files that are no regular file: ok"
