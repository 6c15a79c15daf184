#!/bin/bash
# A program asks for the Tektronix foreground colour the settings give, goes
# into Tektronix mode, draws a vector and asks where the beam stands (ESC
# ENQ); then it waits while a newer build takes the sessions over. Asked
# again, the successor must answer as the predecessor did: the beam where
# the drawing left it (the drawing state travels with the pane) and the
# colour from the session's settings.
#
# usage: tektronix_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home tek-take-over
unset XDG_CONFIG_HOME

mkdir -p "$HOME/.config/talvenrik"
printf '[tek]\ncolor_mode = 1\nbeam_color = "#123456"\n' >"$HOME/.config/talvenrik/config.toml"

# The program notes its pid in $work/pid.
install_program "$built" "$work/pid"
stay=$((wait_deadline * 1000))
mkfifo "$work/go"

# ask QUERY END OUT: writes QUERY and keeps the reply, up to the byte END
# (or six bytes when END is "6"), in hexadecimal in OUT. The reply is
# written to a scratch file first, so that OUT appears whole.
cat >"$work/draw.sh" <<EOF
#!/bin/bash
echo \$\$ >$work/pid
stty raw -echo
ask() {
  local reply
  printf "\$1"
  if [ "\$2" = 6 ]; then
    # dd leaves the terminal's modes as stty set them: bash's read -N turns
    # CR into LF on input while it waits, so the beam report's CR would
    # read as CR or LF depending on when the reply came.
    timeout --foreground 20 dd bs=1 count=6 2>/dev/null | od -An -tx1 | tr -d ' \\n' >"\$3.part"
  else
    IFS= read -r -d "\$2" -t 20 reply
    printf '%s' "\$reply" | od -An -tx1 | tr -d ' \\n' >"\$3.part"
  fi
  mv "\$3.part" "\$3"
}
ask '\\033]15;?\\007' \$'\\a' $work/colour-before
# Tektronix mode, graph mode, a dark move to (0, 0) and a vector to (256, 256).
printf '\\033[?38h\\035 \\140 \\100"\\140"\\100'
ask '\\033\\005' 6 $work/beam-before
read -r x <$work/go
ask '\\033\\005' 6 $work/beam-after
# Out of Tektronix mode (ESC ETX) for the colour.
printf '\\033\\003'
ask '\\033]15;?\\007' \$'\\a' $work/colour-after
exec sleep 100000
EOF
chmod +x "$work/draw.sh"

start_host "the first host"
"$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
  --workspace-name tek >"$work/before" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 exec $work/draw.sh\n
@until $stay $work/beam-before
@bye
EOF
[ $? -eq 0 ] || fail "the program did not draw: $(tail -3 "$work/before")"
shell=$(cat "$work/pid" 2>/dev/null)
colour=$(cat "$work/colour-before" 2>/dev/null)
beam=$(cat "$work/beam-before" 2>/dev/null)
say "before: colour $colour, beam $beam"
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# ESC ] 15 ; rgb:1212/3434/5656 (the reply's BEL is where the read stopped).
[ "$colour" = "$(hex $'\e]15;rgb:1212/3434/5656')" ] ||
  fail "the first host did not report the beam colour of the settings: $colour"
# (256, 256): a space, then the high and low five bits of x and of y in the
# 4014's ten-bit form; the line end that closes it is left out.
[ "${beam:0:10}" = "$(hex ' " " ')" ] || fail "the first host reported the beam at: $beam"

take_over_hop 1 || { cat "$work/before"; exit 1; }
grep -q 'malformed' "$work/take-1.err" && fail "the hop was refused: $(cat "$work/take-1.err")"
echo go >"$work/go"
wait_for_file "$work/colour-after"
alive "$shell" || fail "the program $shell did not live through the hop"
say "after: colour $(cat "$work/colour-after" 2>/dev/null), beam $(cat "$work/beam-after" 2>/dev/null)"
[ "$(cat "$work/beam-after" 2>/dev/null)" = "$beam" ] ||
  fail "after the hop the beam is at $(cat "$work/beam-after" 2>/dev/null), before it was at $beam"
[ "$(cat "$work/colour-after" 2>/dev/null)" = "$colour" ] ||
  fail "after the hop the beam colour is $(cat "$work/colour-after" 2>/dev/null), before it was $colour"

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "--- the serving host's log"; cat "$host_log"
  echo "$failures failure(s)"
  exit 1
fi
echo "tektronix after take-over: ok"
