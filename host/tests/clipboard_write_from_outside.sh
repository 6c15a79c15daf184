#!/bin/bash
# A program's clipboard write (OSC 52) seen from outside: under a policy that
# asks first, the person's app is asked, and "once" sends the written text to
# that app as a clipboard effect; "deny" sends nothing. A second app that only
# watches the session is never handed the clipboard.
#
# usage: clipboard_write_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home clipboard-write

end_with_test

# Actions that reach past the terminal are asked about.
mkdir -p "$HOME/.config/talvenrik"
cat >"$HOME/.config/talvenrik/config.toml" <<'TOML'
[capabilities.local]
host_escaping = "prompt"
TOML

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }

stay=$((wait_deadline * 1000))
# clipboard_effect FILE: a clipboard effect (type 5) reached FILE.
clipboard_effect() { line_in "$1" '^effect [0-9]+ \{.*"type":5[,}]'; }

# write_clipboard NAME DECISION TEXT: the person's app runs a program that
# writes TEXT to the clipboard and answers the question with DECISION. It
# stays until the write reached it; once denied, it stays two seconds in
# which nothing may reach it.
write_clipboard() {
  local name=$1 decision=$2 text=$3
  local encoded stays="@wait 2000"
  encoded=$(printf '%s' "$text" | base64)
  if [ "$decision" != deny ]; then
    stays="@until $stay $work/$name.done"
    (wait_for "the clipboard write to reach $name" clipboard_effect "$work/$name.out"; : >"$work/$name.done") &
  fi
  printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 printf '\\\\033]52;c;$encoded\\\\a'\\r" \
    "@answer $decision 20000" "$stays" "@bye" |
    "$client" --via-attach "$host" --timeout "$stay" script >"$work/$name.out" 2>&1
}

write_clipboard once once "held for you"
write_clipboard deny deny "never yours"

# A watcher on the first app's session while it writes: not asked to keep
# the clipboard. The driver writes once the watcher is attached and both
# stay until the driver has the write; had the watcher been handed it, it
# would have come with the driver's.
printf '%s\n' "@until $stay $work/watching" "@text 1 printf '\\\\033]52;c;$(printf 'both' | base64)\\\\a'\\r" \
  "@answer once 20000" "@until $stay $work/driver.done" "@bye" |
  "$client" --via-attach "$host" --timeout "$stay" script >"$work/driver.out" 2>&1 &
driver=$!
session=
attached() {
  session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/driver.out" | head -n 1)
  [ -n "$session" ] && line_in "$work/driver.out" '^pane-bound 1 '
}
wait_for "the person's app to be attached" attached || fail "the person's app was not attached: $(cat "$work/driver.out")"
touch_when_logged "$work/watcher.out" '^pane-bound 1 ' "$work/watching" &
(wait_for "the clipboard write to reach the driver" clipboard_effect "$work/driver.out"; : >"$work/driver.done") &
printf '%s\n' "@until $stay $work/driver.done" "@bye" | "$client" --via-attach "$host" --timeout "$stay" script --session "$session" \
  >"$work/watcher.out" 2>&1
wait "$driver"

python3 - "$work" <<'PY' || failures=$((failures + 1))
import base64, json, sys
work = sys.argv[1]
ok = True

def fail(text):
    global ok
    ok = False
    print("FAIL: " + text)

def clipboard_effects(name):
    out = []
    for line in open(f"{work}/{name}.out"):
        if line.startswith("effect "):
            record = json.loads(line.split(" ", 2)[2])
            if record["type"] == 5:
                out.append(record)
    return out

def asked(name):
    return any(line.startswith("question capability ") for line in open(f"{work}/{name}.out"))

for name, text in (("once", "held for you"), ("driver", "both")):
    if not asked(name):
        fail(f"{name}: the app was not asked")
    effects = clipboard_effects(name)
    if len(effects) != 1:
        fail(f"{name}: not one clipboard effect: {effects}")
        continue
    value = effects[0]["value"]
    data = base64.b64decode(value.get("data", ""))
    if text.encode() not in data:
        fail(f"{name}: the effect does not carry the written text: {value}")
if not asked("deny"):
    fail("deny: the app was not asked")
if clipboard_effects("deny"):
    fail("deny: a denied write reached the app")
if clipboard_effects("watcher"):
    fail("the watching app was handed the clipboard")
sys.exit(0 if ok else 1)
PY

if [ "$failures" -ne 0 ]; then
  for name in once deny driver watcher; do echo "--- $name"; cat "$work/$name.out"; done
  echo "$failures failure(s)"
  exit 1
fi
echo "clipboard writes from outside: ok"
