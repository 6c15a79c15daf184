#!/bin/bash
# The media a graphics command may name, seen by the program that names
# them: the daemon reads pixels only from the command's own payload, so a
# program in a pane that asks for a file, a temporary file or shared memory
# is told the medium is unavailable, one with an unknown medium is told so,
# and a direct image is acknowledged. Each answer reaches the program's own
# input addressed with its image id.
#
# usage: graphics_media_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home graphics_media

end_with_test

# The program reads the answers byte by byte (each ends in ST, ESC "\") and
# writes them with ESC shown as "^[" once all five have come.
cat >"$work/ask.sh" <<'SCRIPT'
out=$1
stty -icanon -echo min 1 time 0
printf '\033_Ga=T,f=24,s=1,v=1,i=11,t=f;L2V0Yy9ob3N0bmFtZQ==\033\\'
printf '\033_Ga=T,f=24,s=1,v=1,i=12,t=t;L3RtcC90dHktZ3JhcGhpY3MtcHJvdG9jb2wtYQ==\033\\'
printf '\033_Ga=T,f=24,s=1,v=1,i=13,t=s;L2dyYXBoaWNz\033\\'
printf '\033_Ga=T,f=24,s=1,v=1,i=14,t=q;AAAA\033\\'
printf '\033_Ga=t,f=24,s=1,v=1,i=15;/wAA\033\\'
answers=
for n in 1 2 3 4 5; do
  IFS= read -r -d '\' -t 60 answer || break
  answers="$answers$answer\\
"
done
printf '%s' "$answers" | sed 's/\x1b/^[/g' >"$out.part"
mv "$out.part" "$out"
SCRIPT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }

stay=$((wait_deadline * 1000))
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 bash $work/ask.sh $work/answers\\r" "@until $stay $work/answers" \
  "@bye" | "$client" --via-attach "$host" --timeout "$stay" script >"$work/app.out" 2>&1 ||
  fail "the app did not end well: $(cat "$work/app.out")"

expected='^[_Gi=11;ENOTSUP:file transport unavailable^[\
^[_Gi=12;ENOTSUP:file transport unavailable^[\
^[_Gi=13;ENOTSUP:shared memory unavailable^[\
^[_Gi=14;ENOTSUP:unsupported transport^[\
^[_Gi=15;OK^[\'
[ -f "$work/answers" ] || fail "the program got no answers"
[ "$(cat "$work/answers" 2>/dev/null)" = "$expected" ] ||
  fail "the program got other answers: $(cat -v "$work/answers" 2>/dev/null)"

if [ "$failures" -ne 0 ]; then
  cat "$work/app.out"
  exit 1
fi
echo "graphics media from outside: ok"
