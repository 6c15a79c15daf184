#!/bin/bash
# `resume-record write` where flock fails, as on an NFS home without a lock
# daemon (ENOLCK, made by a preloaded library): each write stores its
# record without a lock and leaves no temporary, and leaves alone the
# temporaries it cannot lock. A write whose lock fails otherwise (EIO), or
# whose rename fails, removes its own temporary, keeps the record stored
# before and says why in one line, its path escaped. The token commands
# likewise issue and revoke without a lock, and leave the store alone when
# the lock fails otherwise.
#
# usage: durable_write_no_locks.sh HOST_EXECUTABLE FLOCK_REFUSAL_LIBRARY
set -u

host=$1
shim=$2
. "$(dirname "$0")/outside_common.sh"
private_home durable-write
trap 'rm -rf "$work"' EXIT

# A host built with AddressSanitizer wants its runtime first of all the
# libraries, the preloaded ones too.
asan=$(ldd "$host" | sed -n 's/^[[:space:]]*libasan[^ ]* => \([^ ]*\) .*/\1/p' | head -n 1)
preload=${asan:+$asan:}$shim

# input MARK: the input of `write` for one pane without a snapshot whose
# mark is MARK.
input() {
  perl -e '
    my $id = sub { pack("Q<Q<", $_[0], 0) };
    binmode STDOUT;
    print $id->(1), $id->(2), $id->(3), $id->(4), $id->(5),
      pack("Q<CQ<Q<L<", $ARGV[0], 255, 0, 0, 0);' -- "$1"
}

# write RECORD MARK [ERRNO]: stores the record of mark MARK at RECORD, with
# every flock failing with ERRNO when it is given; its standard error is
# in $work/err, its status in $status.
write() {
  if [ -n "${3:-}" ]; then
    input "$2" | FLOCK_REFUSAL_ERRNO=$3 LD_PRELOAD=$preload "$host" resume-record write "$1" 2>"$work/err"
  else
    input "$2" | "$host" resume-record write "$1" 2>"$work/err"
  fi
  status=$?
}

# mark RECORD: the mark of the record stored at RECORD, or "none".
mark() {
  "$host" resume-record read "$1" >"$work/blob" 2>/dev/null || { echo none; return; }
  # The blob ends with the pane: identity 16, mark 8, start 8, end 8,
  # snapshot length 4.
  tail -c 28 "$work/blob" | head -c 8 | od -An -tu8 | tr -d ' '
}

# beside DIRECTORY: what lies in DIRECTORY besides app.tvkr, on one line.
beside() { ls -A "$1" | grep -vx app.tvkr | tr '\n' ' '; }

enolck=$(perl -MPOSIX -e 'print POSIX::ENOLCK')
eio=$(perl -MPOSIX -e 'print POSIX::EIO')
dir=$work/records
mkdir -m 700 "$dir"
record=$dir/app.tvkr

# ---- no locks: three writes store each record and leave nothing beside it

write "$record" 1
[ "$status" = 0 ] || fail "the write with locks: exit $status ($(cat "$work/err"))"
for m in 2 3 4; do
  write "$record" "$m" "$enolck"
  [ "$status" = 0 ] || fail "write $m without locks: exit $status, not 0 ($(cat "$work/err"))"
  [ -s "$work/err" ] && fail "write $m without locks said: $(cat "$work/err")"
  [ "$(mark "$record")" = "$m" ] || fail "after write $m without locks the record is $(mark "$record"), not $m"
  [ -z "$(beside "$dir")" ] || fail "write $m without locks left $(beside "$dir")beside the record"
done

# Another writer's temporary, which no one can lock here, is left alone:
# it may be a live write's.
install -m 600 /dev/null "$record.writing.0ther1"
write "$record" 5 "$enolck"
[ "$status" = 0 ] || fail "the write beside another's temporary: exit $status ($(cat "$work/err"))"
[ "$(mark "$record")" = 5 ] || fail "the write beside another's temporary stored $(mark "$record"), not 5"
[ "$(beside "$dir")" = "app.tvkr.writing.0ther1 " ] ||
  fail "without locks a write took another's temporary or left its own: '$(beside "$dir")'"
rm -f "$record.writing.0ther1"

# ---- a lock that fails otherwise: nothing stored, nothing left, the
# record before kept, and why in one line naming the file

for attempt in 1 2 3; do
  write "$record" $((5 + attempt)) "$eio"
  [ "$status" = 1 ] || fail "write $attempt with a failing lock: exit $status, not 1"
  [ "$(mark "$record")" = 5 ] || fail "write $attempt with a failing lock left the record $(mark "$record"), not 5"
  [ -z "$(beside "$dir")" ] || fail "write $attempt with a failing lock left $(beside "$dir")beside the record"
  [ "$(cat "$work/err")" = "talvenrik-host: resume record not written to $record: Input/output error; the record stored before stays" ] ||
    fail "write $attempt with a failing lock said '$(cat "$work/err")'"
done

# A path that carries a control character is named escaped, on one line.
odd=$work/rec$'\n'ords
mkdir -m 700 "$odd"
write "$odd/app.tvkr" 7
write "$odd/app.tvkr" 8 "$eio"
[ "$status" = 1 ] || fail "the write under an odd path: exit $status, not 1"
[ "$(wc -l <"$work/err")" = 1 ] || fail "the odd path was not named on one line: $(od -c "$work/err" | head -5)"
grep -qF "not written to $work/rec\\x0aords/app.tvkr: Input/output error" "$work/err" ||
  fail "the odd path was not named escaped: $(cat "$work/err")"
[ "$(mark "$odd/app.tvkr")" = 7 ] || fail "the record under the odd path is $(mark "$odd/app.tvkr"), not 7"

# A rename that fails (a directory where the record goes), with locks.
blocked=$work/blocked
mkdir -m 700 "$blocked"
mkdir -p "$blocked/app.tvkr/inside"
write "$blocked/app.tvkr" 9
[ "$status" = 1 ] || fail "the write onto a directory: exit $status, not 1"
[ "$(cat "$work/err")" = "talvenrik-host: resume record not written to $blocked/app.tvkr: Is a directory; the record stored before stays" ] ||
  fail "the write onto a directory said '$(cat "$work/err")'"
[ -d "$blocked/app.tvkr/inside" ] || fail "the write onto a directory removed what was there"
[ -z "$(beside "$blocked")" ] || fail "the write onto a directory left $(beside "$blocked")"

# ---- the token store where flock fails: without locks, `token issue` and
# `token revoke` store what they should and leave no temporary; a lock
# that fails otherwise still leaves the store alone, busy.

# token ERRNO ARGS...: a token command with every flock failing with ERRNO;
# its output in $work/out, its errors in $work/err, its status in $status.
token() {
  local error=$1
  shift
  FLOCK_REFUSAL_ERRNO=$error LD_PRELOAD=$preload "$host" token "$@" >"$work/out" 2>"$work/err"
  status=$?
}
# tokens: the fingerprints in the store, one a line.
tokens() { cut -d' ' -f1 "$TALVENRIK_HOME/tokens" 2>/dev/null; }
# store_beside: what lies in the control directory besides the token store,
# its lock file and its activity history, on one line.
store_beside() { ls -A "$TALVENRIK_HOME" | grep -vx -e tokens -e tokens.lock -e tokens.metadata | tr '\n' ' '; }

issued=()
for n in 1 2; do
  token "$enolck" issue --scope observe --label "no-locks-$n"
  [ "$status" = 0 ] || fail "token issue $n without locks: exit $status ($(cat "$work/err"))"
  print=$(printf %s "$(cat "$work/out")" | sha256sum | cut -d' ' -f1)
  issued+=("$print")
  tokens | grep -qx "$print" || fail "token issue $n without locks stored no entry for its token"
done
[ "$(tokens | wc -l)" = 2 ] || fail "two issues without locks left $(tokens | wc -l) entries"
token "$enolck" revoke "${issued[0]:0:16}"
[ "$status" = 0 ] || fail "token revoke without locks: exit $status ($(cat "$work/err"))"
[ "$(tokens)" = "${issued[1]}" ] || fail "token revoke without locks left: $(tokens | tr '\n' ' ')"
[ -z "$(store_beside)" ] || fail "the token commands without locks left $(store_beside)"

for command in "issue --scope observe --label refused" "revoke ${issued[1]:0:16}"; do
  # shellcheck disable=SC2086
  token "$eio" $command
  [ "$status" = 1 ] || fail "token $command with a failing lock: exit $status, not 1"
  grep -qx "token ${command%% *}: token store is busy or inaccessible; retry" "$work/err" ||
    fail "token $command with a failing lock said '$(cat "$work/err")'"
  [ "$(tokens)" = "${issued[1]}" ] || fail "token $command with a failing lock changed the store: $(tokens | tr '\n' ' ')"
done

[ "$failures" = 0 ] || exit 1
echo "durable write without locks: ok"
