#!/bin/bash
# A program prints, a newer build takes the sessions over, and the program's
# next output cancels the character it printed last (CCH, ESC T): the app
# sees that character taken back as it would have been without the
# take-over.
#
# usage: cch_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home cch-take-over

# The shell notes its pid in $work/pid.
install_program "$built" "$work/pid"
stay=$((wait_deadline * 1000))
mkfifo "$work/go"

start_host "the first host"
# The program prints q7w, waits for the go, then takes back its last
# character and prints a mark. What it prints is made by the shell, so that
# the typed line does not show it already.
"$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
  --workspace-name cch >"$work/before" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid; printf 'q%sw' 7; read x <$work/go; printf '\\\\033T\\\\nCCH%s\\\\n' \$((1+1))\n
@until-screen $stay 1 q7w
@bye
EOF
[ $? -eq 0 ] || fail "the program's print did not show: $(tail -3 "$work/before")"

take_over_hop 1 || { cat "$work/before"; exit 1; }
echo go >"$work/go"

"$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
  --workspace-name cch >"$work/after" 2>&1 <<EOF
@until-line $stay pane-bound 1
@until-screen $stay 1 CCH2
@screen 1
@bye
EOF
python3 - "$work/after" <<'PY' || fail "after the take-over, CCH did not take back the last character: $(grep '^screen ' "$work/after" | tail -1)"
import json, sys
screens = [l for l in open(sys.argv[1]) if l.startswith("screen ")]
lines = [l.rstrip() for l in json.loads(screens[-1].split(" ", 2)[2])["text"].split("\n")] if screens else []
sys.exit(0 if "q7" in lines and "CCH2" in lines and "q7w" not in lines else 1)
PY

if [ "$failures" -ne 0 ]; then
  echo "--- before"; cat "$work/before"
  echo "--- after"; cat "$work/after"
  echo "$failures failure(s)"
  exit 1
fi
echo "cch after take-over: ok"
