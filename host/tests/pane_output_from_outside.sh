#!/bin/bash
# What a program in a pane says reaches the person's app: the real daemon in
# a private home, host-client as the app, the program a plain shell typing
# printf. Each part below names what the app must see.
#
# usage: pane_output_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home pane-output

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

allow_host_escaping

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
stay=$((wait_deadline * 1000))

# app NAME COMMAND MARK [EFFECT [ANSWER]]: the app attaches to a new
# workspace, types COMMAND into its pane, waits until the pane's screen shows
# MARK (and, with EFFECT, until an effect line matching that extended regex
# came, answering the one question on the way with ANSWER) and prints the
# screen; what it printed is in $work/NAME.out. The mark is best made by the
# shell ($((...))) so that the typed line does not show it already.
app() {
  local name=$1 command=$2 mark=$3 effect=${4:-} answer=${5:-}
  local lines=("@until-line $stay pane-bound 1" "@text 1 $command\\n")
  [ -n "$answer" ] && lines+=("@answer $answer $stay")
  lines+=("@until-screen $stay 1 $mark")
  if [ -n "$effect" ]; then
    touch_when_logged "$work/$name.out" "^effect [0-9]+ .*$effect" "$work/$name.effect" &
    lines+=("@until $stay $work/$name.effect")
  fi
  lines+=('@screen 1' '@bye')
  printf '%s\n' "${lines[@]}" |
    "$client" --via-attach "$host" --timeout "$stay" script --target workspace --workspace-name "$name" \
    >"$work/$name.out" 2>"$work/$name.err" || fail "$name: the app did not end well: $(cat "$work/$name.err")"
  [ -z "$effect" ] || line_in "$work/$name.out" "^effect [0-9]+ .*$effect" || fail "$name: no effect /$effect/"
}

# screen_has NAME LINE...: each LINE is a whole line of the last screen the
# app printed.
screen_has() {
  python3 - "$work/$1.out" "${@:2}" <<'PY' || { fail "$1: the screen lacks a line of: ${*:2}"; cat "$work/$1.out"; }
import json, sys
screens = [l for l in open(sys.argv[1]) if l.startswith("screen ")]
if not screens:
    sys.exit(1)
lines = json.loads(screens[-1].split(" ", 2)[2])["text"].split("\n")
sys.exit(0 if all(want in [l.rstrip() for l in lines] for want in sys.argv[2:]) else 1)
PY
}

# Printer controller mode takes what the program prints until MC 4; what
# follows shows again.
app printer "printf 'A\\\\033[5ihello\\\\033[4iB\\\\n'; echo MARK\$((40+2))" MARK42
screen_has printer AB MARK42

# Tektronix mode draws until ESC ETX; the shell's next line shows again.
app tektronix "printf 'T\\\\033[?38hdrawn\\\\033\\\\003K\\\\n'; echo TEK\$((1+1))" TEK2
screen_has tektronix TK TEK2

# A clipboard write whose base64 has no padding carries its text.
app clipboard "printf '\\\\033]52;c;aGk\\\\a'; echo CLIP\$((1+1))" CLIP2 '"type":5'
python3 - "$work/clipboard.out" <<'PY' || fail "clipboard: the write does not carry \"hi\": $(grep '^effect' "$work/clipboard.out")"
import base64, json, sys
effects = [json.loads(l.split(" ", 2)[2]) for l in open(sys.argv[1]) if l.startswith("effect ")]
writes = [e for e in effects if e["type"] == 5]
sys.exit(0 if writes and b"hi" in base64.b64decode(writes[-1]["value"].get("data", "")) else 1)
PY

# A notification keeps its identifier and the occasion it is shown on.
app notification "printf '\\\\033]99;i=build:o=unfocused;Done\\\\033\\\\\\\\'; echo NOTE\$((1+1))" NOTE2 \
  '"type":1.*"identifier":"build","condition":1'

# A command the shell reports finished reaches the app with its status.
app command "printf '\\\\033]133;A\\\\a\\\\033]133;C\\\\a\\\\033]133;D;3\\\\a'; echo CMD\$((1+1))" CMD2 \
  '"type":2.*"status":3[,}]'

# Origin mode inside left and right margins homes to the left margin.
app origin "printf '\\\\033[2J\\\\033[?69h\\\\033[5;20s\\\\033[?6hO\\\\033[?6l\\\\033[s\\\\033[?69l\\\\n'; echo ORG\$((1+1))" ORG2
python3 - "$work/origin.out" <<'PY' || fail "origin: the O is not at the left margin: $(grep '^screen' "$work/origin.out")"
import json, sys
screens = [l for l in open(sys.argv[1]) if l.startswith("screen ")]
lines = json.loads(screens[-1].split(" ", 2)[2])["text"].split("\n") if screens else []
sys.exit(0 if any(l.rstrip() == "    O" for l in lines) else 1)
PY

# second_app NAME MARK: another app attaches to workspace NAME and must get
# its screen, showing MARK.
second_app() {
  local name=$1 mark=$2
  printf '%s\n' "@until-line $stay pane-bound 1" "@until-screen $stay 1 $mark" '@screen 1' '@bye' |
    "$client" --via-attach "$host" --timeout "$stay" script --target workspace --workspace-name "$name" \
    >"$work/$name.second.out" 2>"$work/$name.second.err" ||
    fail "$name: the second app got no screen: $(tail -3 "$work/$name.second.err")"
}

# Text written at a scale as one block of several characters with an explicit
# width: the shell's next line still reaches the app, a second app gets the
# screen, and the host does not report the pane's screen unsent. Once also
# after an emoji, whose cluster took the first id.
sized=0
for command in 's=2:w=1;ab' 'w=2:n=1:d=2;ab' 's=3:w=7;xy' 's=2:w=1;ab' ; do
  sized=$((sized + 1))
  emoji=
  [ "$sized" -eq 4 ] && emoji='\\\\360\\\\237\\\\221\\\\215\\\\360\\\\237\\\\217\\\\275\\\\n'
  app "sized$sized" "printf '$emoji\\\\033]66;$command\\\\a\\\\n'; echo SIZED\$((40+$sized))" "SIZED4$sized"
  screen_has "sized$sized" "SIZED4$sized"
  second_app "sized$sized" "SIZED4$sized"
  screen_has "sized$sized.second" "SIZED4$sized"
done
if grep -q "cannot be shown" "$TALVENRIK_HOME"/host-*.log 2>/dev/null; then
  fail "the host reported a screen it could not send: $(grep "cannot be shown" "$TALVENRIK_HOME"/host-*.log)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
