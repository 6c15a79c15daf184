#!/bin/bash
# A program's images seen from outside: a program in the person's session
# draws a kitty graphics image and a sixel image; the app bound to the pane
# gets the pane's image list and one image source header for each.
#
# usage: images_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home images

end_with_test

# Two by two red pixels by kitty graphics (quietly: no reply to the shell),
# then a six-pixel column of sixels.
cat >"$work/draw.sh" <<'SCRIPT'
printf '\033_Ga=T,f=24,s=2,v=2,i=1,q=2;/wAA/wAA/wAA/wAA\033\\'
printf '\033Pq#1;2;0;100;0#1~\033\\'
printf '\n'
SCRIPT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }

# The app stays until both images reached it.
drawn() { line_in "$work/app.out" '^frame kind=ImageList ref=1 ' && [ "$(grep -c '^frame kind=ImageSource ref=1 len=29$' "$work/app.out")" -ge 2 ]; }
(wait_for "both images to reach the app" drawn; : >"$work/drawn") &
stay=$((wait_deadline * 1000))
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 sh $work/draw.sh\\r" "@until $stay $work/drawn" "@bye" |
  "$client" --via-attach "$host" --timeout "$stay" script >"$work/app.out" 2>&1 ||
  fail "the app did not end well: $(cat "$work/app.out")"

grep -q '^frame kind=ImageList ref=1 ' "$work/app.out" || fail "no image list reached the app"
sources=$(grep -c '^frame kind=ImageSource ref=1 len=29$' "$work/app.out")
[ "$sources" -ge 2 ] || fail "the app got $sources image source headers, not one for each image"

if [ "$failures" -ne 0 ]; then
  cat "$work/app.out"
  exit 1
fi
echo "images from outside: ok"
