#!/bin/bash
# A person pastes files into a pane through the attach relay: each lands as a
# private file under the daemon's TMPDIR and the program in the pane reads
# its path, bracketed while it asked for bracketed paste; the daemon logs
# each landing. Manifests the host refuses leave no upload and no file, and
# a manifest whose bytes never come is credited about once a second.
#
# usage: paste_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home paste

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

export TMPDIR=$work/tmp
mkdir -m 700 "$TMPDIR"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
log=$(ls "$TALVENRIK_HOME"/host-*.log)
exe=$(readlink -f "$host")

# run: one script connection as the person's app; standard input holds its
# lines.
run() {
  "$client" --via-attach "$host" --timeout 20000 script --target workspace >"$work/out" 2>"$work/err"
}

# The files to paste, with bytes no text holds.
head -c 150000 /dev/urandom >"$work/picture"
printf 'plain \000 text\n' >"$work/text"
head -c 70000 /dev/urandom >"$work/other"

# The program in the pane: reads what is typed, unbuffered, one path per
# file; bracketed paste on for the first. It notes when the host has taken
# each mode change and when it read all.
path_length=$((${#TMPDIR} + 1 + 22))
cat >"$work/reader.sh" <<EOF
stty raw -echo
printf '\033[?2004h'
sh $work/parsed.sh $work/bracketed
head -c $((path_length + 4 + 12)) >"$work/got1"
printf '\033[?2004l'
sh $work/parsed.sh $work/plain
head -c $((path_length + 4)) >"$work/got2"
head -c $((path_length + 4)) >"$work/got3"
stty sane
: >"$work/read-all"
EOF

stay=$((wait_deadline * 1000))
run <<EOF
@until-line $stay pane-bound 1
@text 1 sh $work/reader.sh\n
@until $stay $work/bracketed
@paste 1 image/png $work/picture
@until $stay $work/plain
@paste 1 text/plain $work/text
@paste 1 x-unknown/kind $work/other
@until $stay $work/read-all
EOF
[ $? = 0 ] || fail "the pastes did not all succeed: $(cat "$work/err")"

# reply_path N: the path of the Nth landed paste, checked against its reply.
reply_path() {
  local line
  line=$(grep "^reply {\"jsonrpc\":\"2.0\",\"id\":\"paste-$1\"" "$work/out")
  sed -n 's/.*"result":{"pane":1,"status":"landed","path":"\([^"]*\)"}}$/\1/p' <<<"$line"
}
expected_ready='^paste-ready request=paste-%s pane=1 transfer=[1-9][0-9]*$'
n=1
for kind in picture:png:image/png text:txt:text/plain other:bin:x-unknown/kind; do
  IFS=: read -r file extension mime <<<"$kind"
  grep -qE "$(printf "$expected_ready" $n)" "$work/out" || fail "$file: no PasteReady for paste-$n: $(cat "$work/out")"
  path=$(reply_path $n)
  case $path in
    "$TMPDIR"/talvenrik-paste-??????."$extension") ;;
    *) fail "$file: landed as '$path', not under $TMPDIR with .$extension: $(cat "$work/out")"; n=$((n + 1)); continue ;;
  esac
  cmp -s "$path" "$work/$file" || fail "$file: the landed file differs from what was pasted"
  [ "$(stat -c %a "$path")" = 600 ] || fail "$file: the landed file has mode $(stat -c %a "$path")"
  size=$(stat -c %s "$work/$file")
  grep -qxF "talvenrik-host: paste.push mime=$mime bytes=$size client=$exe status=0 path=$path" "$log" ||
    fail "$file: the log has no landing line for $path: $(grep paste.push "$log")"
  if [ $n = 1 ]; then
    wanted=$(printf '\033[200~%s\033[201~' "$path")
  else
    wanted=$path
  fi
  [ "$(cat "$work/got$n")" = "$wanted" ] || fail "$file: the program read '$(cat -v "$work/got$n")', not '$wanted'"
  n=$((n + 1))
done

# Refusals: none leaves an upload or a file behind.
landed=$(ls "$TMPDIR" | wc -l)
sha=$(sha256sum "$work/text" | cut -d' ' -f1)
upper=$(tr 'a-f' 'A-F' <<<"$sha")
inexact='"error":{"code":-32602,"message":"paste.push requires an exact bounded manifest and a nonempty string request id"'
run <<EOF
{"jsonrpc":"2.0","id":"r1","method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":15,"sha256":"$sha","more":1}}
{"jsonrpc":"2.0","id":"r2","method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":15,"sha256":"$upper"}}
{"jsonrpc":"2.0","id":"r3","method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":0,"sha256":"$sha"}}
{"jsonrpc":"2.0","id":"r4","method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":4194305,"sha256":"$sha"}}
{"jsonrpc":"2.0","id":5,"method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":15,"sha256":"$sha"}}
{"jsonrpc":"2.0","id":"r6","method":"paste.push","params":{"pane":9,"mime":"text/plain","bytes":15,"sha256":"$sha"}}
@send {"jsonrpc":"2.0","id":"w1","method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":15,"sha256":"$sha"}}
{"jsonrpc":"2.0","id":"w2","method":"paste.push","params":{"pane":1,"mime":"text/plain","bytes":15,"sha256":"$sha"}}
@wait 2600
EOF
# (The wait is the window in which the waiting upload's credits are counted.)
for id in '"r1"' '"r2"' '"r3"' '"r4"' 5; do
  grep -qF "reply {\"jsonrpc\":\"2.0\",\"id\":$id,$inexact" "$work/out" || fail "manifest $id was not refused as inexact: $(cat "$work/out")"
done
grep -qF 'reply {"jsonrpc":"2.0","id":"r6","error":{"code":-32003,"message":"no live pane is bound to the paste handle"' "$work/out" ||
  fail "a paste for an unbound handle was not refused: $(cat "$work/out")"
grep -qF 'reply {"jsonrpc":"2.0","id":"w2","error":{"code":-32005,"message":"this physical connection already holds a paste upload"' "$work/out" ||
  fail "a second manifest while one waits was not refused: $(cat "$work/out")"
# Credited at once and then about once a second, and never answered while
# it waits.
credits=$(grep -c '^paste-ready request=w1 pane=1 transfer=' "$work/out")
[ "$credits" -ge 2 ] && [ "$credits" -le 4 ] || fail "a waiting upload was credited $credits times in 2.6 s: $(cat "$work/out")"
grep -q '"id":"w1"' "$work/out" && fail "the waiting upload was answered: $(cat "$work/out")"
[ "$(ls "$TMPDIR" | wc -l)" = "$landed" ] || fail "a refused or unfinished paste left a file: $(ls "$TMPDIR")"
grep -c 'paste.push mime=' "$log" | grep -qx 3 || fail "refused pastes were logged as landings: $(grep paste.push "$log")"

[ "$failures" = 0 ] || exit 1
echo "paste from outside: ok"
