#!/bin/bash
# A program's sounds seen from outside: the app bound to the pane gets the
# sound the program plays as an effect, and once the program has reset its
# terminal, the silence that stops whatever the app still plays, once.
#
# usage: sound_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home sound

end_with_test

# A sound at volume 0 with a voice value (played without a permission
# check), then, once the app has it, a full reset. The sound comes once the
# app has the program's screen: a sound that comes while the app is more
# than one screen behind is dropped (it would play late), and a shell's
# typed line and first output can come as two screens within one frame's
# time. The program gives up waiting when the test's own wait would.
cat >"$work/play.sh" <<SCRIPT
await() {
  i=0
  while [ ! -e "\$1" ] && [ \$i -lt $((wait_deadline * 20)) ]; do sleep 0.05; i=\$((i + 1)); done
}
echo READY\$((1+1))
await $work/shown
printf '\\033[0:3;8;1,~'
await $work/heard
printf '\\033c'
SCRIPT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }

# sounds N: at least N sound effects reached the app.
sounds() { [ "$(grep -c '^effect [0-9]* {"sequence":[0-9]*,"type":3,' "$work/app.out")" -ge "$1" ]; }
(wait_for "the app to show the program's screen" line_in "$work/app.out" '^screen 1 .*READY2' &&
  : >"$work/shown" && wait_for "the sound to reach the app" sounds 1 && : >"$work/heard" &&
  wait_for "the silence after the reset" sounds 2; : >"$work/done") &
stay=$((wait_deadline * 1000))
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 sh $work/play.sh\\r" "@until-screen $stay 1 READY2" \
  "@screen 1" "@until $stay $work/done" "@bye" |
  "$client" --via-attach "$host" --timeout "$stay" script >"$work/app.out" 2>&1 ||
  fail "the app did not end well: $(cat "$work/app.out")"

python3 - "$work/app.out" <<'PY' || failures=$((failures + 1))
import json, sys
effects = [json.loads(l.split(" ", 2)[2]) for l in open(sys.argv[1]) if l.startswith("effect ")]
sounds = [e for e in effects if e["type"] == 3]
if len(sounds) != 2:
    print(f"FAIL: the app got {len(sounds)} sound effects, not the sound and one silence: {sounds}")
    sys.exit(1)
for s in sounds:
    if s["value"] != {"kind": 0, "slot": 0, "frames": 0}:
        print(f"FAIL: not a plain synthesized sound: {s}")
        sys.exit(1)
if sounds[0]["sequence"] >= sounds[1]["sequence"]:
    print(f"FAIL: the silence came before the sound: {sounds}")
    sys.exit(1)
PY

if [ "$failures" -ne 0 ]; then
  cat "$work/app.out"
  exit 1
fi
echo "sound from outside: ok"
