#!/bin/bash
# An app keeps its resume record with `talvenrik-host resume-record`: the
# argument and directory checks, `write` of exactly its input (a snapshot
# restored on trial, any refusal removing the record and naming the part
# and the rule), `read` of the resume blob, `purge`, the temporaries of
# killed writers removed by the next write; then, with a daemon, the record
# brings a welcomed app back to the same attachment.
#
# usage: resume_record_from_outside.sh HOST_EXECUTABLE HOST_CLIENT PANE_RUN
set -u

host=$1
client=$2
pane_run=$3
. "$(dirname "$0")/outside_common.sh"
private_home resume-record

trap 'kill $(jobs -p) 2>/dev/null; stop_process "$(daemon_pid)"; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

usage_line='usage: talvenrik-host resume-record <write|read|purge> ABSOLUTE_PATH'
place_line='talvenrik-host: a resume record lives in a directory only its owner can open'
dir=$work/records
mkdir -m 700 "$dir"
record=$dir/app.tvkr

# id N: a 128-bit identity N in wire order (32 hex digits, low byte first).
id() { printf '%02x%030d' "$1" 0; }

# input ID1 ID2 ID3 ID4 PANE MARK MODE START END SNAPSHOT [DECLARED_DELTA [EXTRA]]
# writes the input of `write` to standard output: identities in wire-order
# hex, MODE "cut" to end the input after the mark, SNAPSHOT a file or "-",
# the declared length moved by DECLARED_DELTA and EXTRA bytes appended.
input() {
  perl -e '
    my @a = @ARGV;
    my $out = join("", map { pack("H*", $_) } @a[0 .. 4]) . pack("Q<", $a[5]);
    if ($a[6] ne "cut") {
      my $snapshot = "";
      if ($a[9] ne "-") { open(my $f, "<:raw", $a[9]) or die; local $/; $snapshot = <$f>; }
      my $delta = $a[10] // 0;
      my $extra = $a[11] // 0;
      $out .= pack("CQ<Q<L<", $a[6], $a[7], $a[8], length($snapshot) + $delta) . $snapshot . ("\0" x $extra);
    }
    binmode STDOUT;
    print $out;' -- "$@"
}

# blob FILE: the fields of a resume blob, one "name value" per line.
blob() {
  python3 - "$1" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
at = 0
def take(n):
    global at
    at += n
    return b[at - n:at]
client = take(16).hex()
dlen, = struct.unpack("<I", take(4))
d = take(dlen)
print("client", client)
print("attachment", d[0:16].hex())
print("presence", d[16])
print("resume-key", d[17:33].hex())
count = d[33]
at2 = 34
for i in range(count):
    pane = d[at2:at2 + 16].hex()
    stamp, = struct.unpack("<Q", d[at2 + 16:at2 + 24])
    digest = d[at2 + 24:at2 + 40].hex()
    value, = struct.unpack("<I", d[at2 + 40:at2 + 44])
    ranges = d[at2 + 44]
    mark, mode, start = struct.unpack("<QBQ", d[at2 + 45:at2 + 62])
    print("entry", pane, stamp, "zero-digest" if digest == "0" * 32 else "digest", value, ranges, mark, mode, start)
    at2 += 62
print("description-left", dlen - at2)
panes, = struct.unpack("<H", take(2))
print("panes", panes)
for i in range(panes):
    pane = take(16).hex()
    mark, start, end, n = struct.unpack("<QQQI", take(28))
    snapshot = take(n)
    print("pane", pane, mark, start, end, n)
    open(sys.argv[1] + ".snapshot%d" % i, "wb").write(snapshot)
print("left", len(b) - at)
PY
}

# expect STATUS ERR_TEXT COMMAND...: runs a resume-record command with empty
# standard input and checks its exit status and standard error.
expect() {
  local status=$1 text=$2
  shift 2
  "$host" resume-record "$@" </dev/null >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" = "$status" ] || fail "resume-record $*: exit $got, not $status ($(cat "$work/err"))"
  [ "$(cat "$work/err")" = "$text" ] || fail "resume-record $*: said '$(cat "$work/err")', not '$text'"
}

# ---- usage and place

expect 2 "$usage_line" write relative/app.tvkr
expect 2 "$usage_line" writ "$record"
expect 2 "$usage_line" reads "$record"
expect 2 "$usage_line" read "$record" extra
expect 2 "$usage_line" read
expect 2 "$place_line" read /app.tvkr
mkdir -m 750 "$work/shared"
expect 2 "$place_line" read "$work/shared/app.tvkr"
ln -s "$dir" "$work/link"
expect 2 "$place_line" read "$work/link/app.tvkr"
# The place is checked before the verb.
expect 2 "$place_line" writ "$work/shared/app.tvkr"

# ---- a pane without a snapshot: 161 bytes stored, 162 read

write() { "$host" resume-record write "$record" 2>"$work/err"; }
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 77 255 5 9 - | write ||
  fail "write of a pane without a snapshot: $(cat "$work/err")"
[ "$(stat -c %s "$record" 2>/dev/null)" = 161 ] || fail "the record is not 161 bytes: $(stat -c %s "$record" 2>&1)"
[ "$(head -c 8 "$record" | od -An -tx1 | tr -d ' ')" = 54564b5201000100 ] || fail "not a TVKR record of version 1, 1"
"$host" resume-record read "$record" >"$work/blob1" 2>"$work/err" || fail "read: $(cat "$work/err")"
"$host" resume-record read "$record" >"$work/blob2" 2>&1 || fail "second read"
[ "$(stat -c %s "$work/blob1")" = 162 ] || fail "the blob is not 162 bytes: $(stat -c %s "$work/blob1")"
cmp -s "$work/blob1" "$work/blob2" || fail "two reads differ"
[ -s "$work/err" ] && fail "read said something: $(cat "$work/err")"
cat >"$work/want" <<EOF
client $(id 2)
attachment $(id 3)
presence 1
resume-key $(id 4)
entry $(id 5) 0 zero-digest 0 0 77 0 5
description-left 0
panes 1
pane $(id 5) 77 5 9 0
left 0
EOF
blob "$work/blob1" >"$work/got"
diff "$work/want" "$work/got" >/dev/null || fail "the blob: $(diff "$work/want" "$work/got")"
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 77 2 5 9 - | write || fail "write with mode 2"
"$host" resume-record read "$record" >"$work/blob1" 2>/dev/null
blob "$work/blob1" | grep -qx "entry $(id 5) 0 zero-digest 0 0 77 2 5" || fail "mode 2 was not carried"

# ---- a snapshot of a real terminal

"$pane_run" --cols 40 --rows 8 --snapshot-out "$work/snapshot" -- printf resume-text >/dev/null 2>&1 ||
  fail "pane-run could not take a snapshot"
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 6)" 1 1 0 3 "$work/snapshot" | write ||
  fail "write with a snapshot: $(cat "$work/err")"
"$host" resume-record read "$record" >"$work/blob1" 2>"$work/err" || fail "read with a snapshot: $(cat "$work/err")"
blob "$work/blob1" >"$work/got"
cmp -s "$work/blob1.snapshot0" "$work/snapshot" || fail "the snapshot did not come back byte for byte"
stamp=$(od -An -tu8 -N8 "$work/snapshot" | tr -d ' ')
grep -qE "^entry $(id 6) $stamp digest [0-9]+ 0 1 1 0$" "$work/got" || fail "the restored entry: $(cat "$work/got")"
# A byte of the stored snapshot changed: the record no longer reads, and
# the refusal names the part and the rule.
# The snapshot is stored from byte 157 on (header 108, pane fields 45, its
# length 4).
cp "$record" "$work/kept"
printf 'Z' | dd of="$record" bs=1 seek=$((157 + 20)) conv=notrunc 2>/dev/null
cmp -s "$record" "$work/kept" && fail "the stored snapshot was not changed"
"$host" resume-record read "$record" >"$work/out" 2>"$work/err"
[ $? = 1 ] || fail "a changed snapshot was read"
[ -s "$work/out" ] && fail "a refused read printed: $(head -c 200 "$work/out" | od -c | head -3)"
[ "$(cat "$work/err")" = "talvenrik-host: resume record refused: pane 1 snapshot part: the snapshot does not match its digest" ] ||
  fail "a refused read did not say why: $(cat "$work/err")"
# The snapshot cut by one byte does not restore: refused, record removed.
cp "$work/kept" "$record"
head -c $(($(stat -c %s "$work/snapshot") - 1)) "$work/snapshot" >"$work/cut"
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 6)" 1 1 0 3 "$work/cut" | write
[ $? = 1 ] || fail "a cut snapshot was not refused with 1"
[ -e "$record" ] && fail "a refused write left the earlier record"
[ "$(cat "$work/err")" = "talvenrik-host: resume record refused: pane 1 snapshot part: the snapshot does not restore into a terminal" ] ||
  fail "a cut snapshot was refused without its reason: $(cat "$work/err")"

# ---- refused writes remove the record, and say why

# refused WHAT REASON INPUT...: after a good write, the input is refused
# with exit 1 and one line naming the part and the rule, as a refused read
# says it, and the record is gone.
refused() {
  local what=$1 reason=$2
  shift 2
  input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 - | write || fail "the good write before: $what"
  input "$@" | write
  local got=$?
  [ "$got" = 1 ] || fail "$what: exit $got, not 1"
  [ -e "$record" ] && fail "$what: the record is still there"
  [ "$(cat "$work/err")" = "talvenrik-host: resume record refused: $reason" ] ||
    fail "$what: said '$(cat "$work/err")', not the reason '$reason'"
}
snapshot_bytes=$(stat -c %s "$work/snapshot")
refused "one byte more" "the input: 110 bytes, where its fields and the snapshot of 0 bytes they declare take 109" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 - 0 1
refused "one byte less" "the input: $((109 + snapshot_bytes)) bytes, where its fields and the snapshot of \
$((snapshot_bytes + 1)) bytes they declare take $((110 + snapshot_bytes))" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 "$work/snapshot" 1
refused "mode 3" "pane 1: its mode byte is not 0, 1, 2 or 255" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 3 0 0 -
refused "no mode byte" "the input: 88 bytes, fewer than the 109 of its fields" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 cut
refused "end below start" "pane 1: its range ends below its start" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 4 3 -
refused "zero client" "identities: identity 2 is zero" "$(id 1)" "$(id 0)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 -
refused "zero pane" "pane 1: its identity is zero" "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 0)" 0 255 0 0 -
refused "zero first identity" "identities: identity 1 is zero" \
  "$(id 0)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 -
refused "zero third identity" "identities: identity 3 is zero" \
  "$(id 1)" "$(id 2)" "$(id 0)" "$(id 4)" "$(id 5)" 0 255 0 0 -
refused "zero fourth identity" "identities: identity 4 is zero" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 0)" "$(id 5)" 0 255 0 0 -
refused "a snapshot that does not restore" "pane 1 snapshot part: the snapshot does not restore into a terminal" \
  "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 "$work/cut"

# Standard input that cannot be read leaves the record alone.
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 - | write
"$host" resume-record write "$record" <"$dir" 2>/dev/null
[ $? = 2 ] || fail "unreadable standard input did not give 2"
[ "$(stat -c %s "$record" 2>/dev/null)" = 161 ] || fail "unreadable standard input touched the record"

# ---- purge and read of what is not there, read into a closed output

"$host" resume-record purge "$record" || fail "purge of a record"
[ -e "$record" ] && fail "purge left the record"
"$host" resume-record purge "$record" || fail "purge of a missing record"
"$host" resume-record read "$record" >"$work/out" 2>&1
[ $? = 1 ] || fail "read of a missing record did not give 1"
[ -s "$work/out" ] && fail "read of a missing record printed"
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 - | write
"$host" resume-record read "$record" >&- 2>/dev/null
[ $? = 2 ] || fail "read with standard output closed did not give 2"

# ---- writers of one path at once, and what is not a regular file

# Thirty writers of one record at the same time each exit 0, and the record
# they leave reads back as one of theirs (the mark tells whose), whole.
# One input, and in each writer's copy its number as the mark (offset 80).
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 0 255 0 0 - >"$work/in.0"
perl -e '
  open(my $f, "<:raw", "$ARGV[0].0") or die; local $/; my $base = <$f>;
  for my $writer (1 .. 30) {
    substr(my $copy = $base, 80, 8) = pack("Q<", $writer);
    open(my $out, ">:raw", "$ARGV[0].$writer") or die; print $out $copy;
  }' -- "$work/in"
pids=()
for writer in $(seq 1 30); do
  "$host" resume-record write "$record" <"$work/in.$writer" 2>"$work/err.$writer" &
  pids+=($!)
done
for writer in $(seq 1 30); do
  wait "${pids[$((writer - 1))]}" || fail "writer $writer of 30 at once did not exit 0: $(cat "$work/err.$writer")"
done
"$host" resume-record read "$record" >"$work/blob1" 2>"$work/err" ||
  fail "the record left by 30 writers does not read: $(cat "$work/err")"
blob "$work/blob1" >"$work/got"
grep -qE "^pane $(id 5) ([1-9]|[12][0-9]|30) 0 0 0$" "$work/got" ||
  fail "the record left is none of the writers': $(grep '^pane' "$work/got")"
leftover=$(ls -A "$dir" | grep -vx app.tvkr)
[ -z "$leftover" ] || fail "the writers left $leftover beside the record"

# ---- the temporaries of killed writers

# Writers killed at any moment of their write (the attacker's pace, not a
# wait) may leave their temporaries beside the record; so does one killed
# for certain, as its file shows. A live writer holds its temporary locked
# until its rename: a stand-in holds one so.
pids=()
for writer in $(seq 1 40); do
  "$host" resume-record write "$record" <"$work/in.$((writer % 30 + 1))" 2>/dev/null &
  pids+=($!)
  sleep "0.$((RANDOM % 3))$((RANDOM % 10))"
  kill -KILL "${pids[-1]}" 2>/dev/null
done
wait "${pids[@]}" 2>/dev/null
install -m 600 "$work/in.1" "$record.writing.K1ll3d"
live=$record.writing.L1v3Wr
(
  exec 9>>"$live"
  flock -x 9
  : >"$work/live-locked"
  exec sleep 600 >/dev/null 2>&1
) &
live_writer=$!
wait_for "the live writer's lock" test -e "$work/live-locked"
killed=$(ls -A "$dir" | grep -c '^app\.tvkr\.writing\.')
echo "killed writers left $((killed - 2)) temporaries"
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 9 255 0 0 - | write ||
  fail "the write after killed writers: $(cat "$work/err")"
left=$(ls -A "$dir" | grep -vx app.tvkr | tr '\n' ' ')
[ "$left" = "app.tvkr.writing.L1v3Wr " ] ||
  fail "the write after killed writers left '$left' beside the record (only the live writer's should stay)"
"$host" resume-record read "$record" >"$work/blob1" 2>"$work/err" || fail "read after the clean-up: $(cat "$work/err")"
blob "$work/blob1" | grep -qx "pane $(id 5) 9 0 0 0" || fail "the record after the clean-up is not the last write's"
# Once the live writer is gone, its temporary is a leftover like any other.
kill "$live_writer"
wait "$live_writer" 2>/dev/null
input "$(id 1)" "$(id 2)" "$(id 3)" "$(id 4)" "$(id 5)" 9 255 0 0 - | write || fail "the write after the live writer"
left=$(ls -A "$dir" | grep -vx app.tvkr | tr '\n' ' ')
[ -z "$left" ] || fail "the temporary of a writer that is gone stayed: $left"

# A FIFO at the path is refused at once, not waited on for a writer.
rm -f "$record"
mkfifo "$record"
"$host" resume-record read "$record" >"$work/out" 2>"$work/err" &
reader=$!
if wait_for "read of a FIFO to end" has_ended "$reader"; then
  wait "$reader"
  [ $? = 1 ] || fail "read of a FIFO did not give 1"
  [ "$(cat "$work/err")" = "talvenrik-host: resume record refused: the record: it is not a regular file" ] ||
    fail "read of a FIFO did not say why: $(cat "$work/err")"
else
  kill "$reader" 2>/dev/null
fi
rm -f "$record"

# ---- the record brings an app back to its attachment

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
"$client" --via-attach "$host" --save-welcome "$work/welcome" --timeout 20000 script --target workspace \
  >"$work/out" 2>"$work/err" <<EOF
@until-line $((wait_deadline * 1000)) pane-bound 1
@text 1 printf resume-e2e\n
EOF
grep -q "^welcome .*admitted=yes" "$work/out" || fail "no admitted Welcome: $(cat "$work/out" "$work/err")"
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/out")
[ -n "$pane" ] || fail "no pane binding 1: $(head -c 2000 "$work/out")"
for name in client host attachment resume-key; do
  grep -qE "^$name=[0-9a-f]{32}$" "$work/welcome" || fail "saved Welcome has no $name: $(cat "$work/welcome")"
done
saved() { sed -n "s/^$1=//p" "$work/welcome"; }
first=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
input "$first" "$(saved client)" "$(saved attachment)" "$(saved resume-key)" "$pane" 0 255 0 0 - | write ||
  fail "write of the app's record: $(cat "$work/err")"
"$host" resume-record read "$record" >"$work/blob" 2>"$work/err" || fail "read of the app's record"
"$client" --via-attach "$host" --resume-blob "$work/blob" --save-welcome "$work/welcome2" --timeout 20000 \
  greet --target workspace >"$work/out" 2>"$work/err"
grep -q "^welcome .*admitted=yes" "$work/out" || fail "the resume was not welcomed: $(cat "$work/out" "$work/err")"
[ "$(grep '^attachment=' "$work/welcome")" = "$(grep '^attachment=' "$work/welcome2" 2>/dev/null)" ] ||
  fail "the record did not bring the attachment back: $(cat "$work/welcome" "$work/welcome2")"
[ "$(grep '^client=' "$work/welcome")" = "$(grep '^client=' "$work/welcome2" 2>/dev/null)" ] ||
  fail "the resumed app greeted as another client"

[ "$failures" = 0 ] || exit 1
echo "resume record from outside: ok"
