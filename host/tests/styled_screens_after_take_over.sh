#!/bin/bash
# A program shows styles, a link and wide characters on the main screen,
# then draws on the alternate screen and waits; newer builds take the
# sessions over twice. Each successor checks the terminal it rebuilt
# against the one its predecessor had (its rows, styles and links) and
# refuses a handover where they differ: so each hop must go through, the
# app must find the alternate screen as drawn, and once the program leaves
# it the main screen as it was.
#
# usage: styled_screens_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home styled-take-over

# The shell notes its pid in $work/pid.
install_program "$built" "$work/pid"
stay=$((wait_deadline * 1000))
mkfifo "$work/go"

cat >"$work/draw.sh" <<EOF
#!/bin/bash
echo \$\$ >$work/pid
printf '\\033[1;31mbold%s\\033[0m \\033]8;id=7;https://example.test/a\\033\\\\link%s\\033]8;;\\033\\\\ \\xe5\\xae\\xbd%s \\033[38;2;1;2;3;48;5;200mtrue%s\\033[0m\\n' -red -text -wide -colour
printf '\\033[?1049h\\033[H\\033[4;7;38;5;33malt%s\\033[0m \\033]8;;https://example.test/b\\033\\\\there\\033]8;;\\033\\\\' -screen
read -r x <$work/go
printf '\\033[?1049lback%s\\n' -home
exec sleep 100000
EOF
chmod +x "$work/draw.sh"

start_host "the first host"
"$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
  --workspace-name styled >"$work/before" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 exec $work/draw.sh\n
@until-screen $stay 1 alt-screen
@bye
EOF
[ $? -eq 0 ] || fail "the program did not draw: $(tail -3 "$work/before")"
shell=$(cat "$work/pid" 2>/dev/null)

for hop in 1 2; do
  take_over_hop "$hop" || { cat "$work/before"; exit 1; }
  grep -q 'malformed' "$work/take-$hop.err" && fail "hop $hop was refused: $(cat "$work/take-$hop.err")"
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name styled >"$work/after-$hop" 2>&1 <<EOF
@until-line $stay pane-bound 1
@until-screen $stay 1 alt-screen
@bye
EOF
  [ $? -eq 0 ] || fail "after hop $hop the alternate screen did not show: $(tail -3 "$work/after-$hop")"
done
alive "$shell" || fail "the program $shell did not live through the hops"

echo go >"$work/go"
"$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
  --workspace-name styled >"$work/main" 2>&1 <<EOF
@until-line $stay pane-bound 1
@until-screen $stay 1 back-home
@screen 1
@bye
EOF
python3 - "$work/main" <<'PY' || fail "the main screen did not come back as drawn: $(grep '^screen ' "$work/main" | tail -1)"
import json, sys
screens = [l for l in open(sys.argv[1], encoding="utf-8", errors="replace") if l.startswith("screen ")]
text = json.loads(screens[-1].split(" ", 2)[2])["text"] if screens else ""
wanted = ("bold-red link-text \u5bbd-wide true-colour", "back-home")
sys.exit(0 if all(w in text for w in wanted) and "alt-screen" not in text else 1)
PY

if [ "$failures" -ne 0 ]; then
  for name in before after-1 after-2 main; do echo "--- $name"; cat "$work/$name" 2>/dev/null; done
  echo "--- the serving host's log"; cat "$host_log"
  echo "$failures failure(s)"
  exit 1
fi
echo "styled screens after take-over: ok"
