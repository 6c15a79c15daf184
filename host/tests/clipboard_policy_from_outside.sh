#!/bin/bash
# A clipboard tool in a pane reads the app's clipboard under the same policy
# as an OSC 52 read: `security.clipboard_read = "deny"` or a denied
# `read_exfiltration` refuses it without asking the app, the setting left to
# ask puts the question to the person first, and "allow" reads as before.
#
# usage: clipboard_policy_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
. "$(dirname "$0")/app_until.sh"
private_home clipboard-policy
export PATH=/usr/bin:/bin
unset TALVENRIK_CLIPBOARD_SOCKET TALVENRIK_CLIPBOARD_TOOLS TALVENRIK_CLIPBOARD_NATIVE_PATH XDG_CONFIG_HOME

end_with_test
mkdir -p "$HOME/.config/talvenrik"

cat >"$work/read.sh" <<SCRIPT
eval "\$("$host" clipboard-env)"
xclip -selection clipboard -o >"$work/read.out" 2>"$work/read.err" </dev/null
echo \$? >"$work/read.rc"
echo done >"$work/read.done"
SCRIPT

# read_case NAME CONFIG ANSWER STATUS OUTPUT: with CONFIG as config.toml, the
# pane's shell reads the clipboard; ANSWER (once, deny or -) is the person's
# answer to a question, which must come exactly when ANSWER is not -.
read_case() {
  local name=$1 config=$2 answer=$3 status=$4 output=$5
  printf '%b' "$config" >"$HOME/.config/talvenrik/config.toml"
  rm -f "$work"/read.*.tmp "$work/read.out" "$work/read.rc" "$work/read.done"
  "$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { fail "$name: the daemon did not start"; return; }
  {
    echo "@until-line $((wait_deadline * 1000)) pane-bound 1"
    echo "@text 1 . $work/read.sh\\r"
    [ "$answer" = - ] || echo "@answer $answer 60000"
    echo "@wait 60000"  # held until app_until ends it
  } >"$work/$name.in"
  app_until "$work/read.done" "$work/$name.app" "$work/$name.in" --clipboard text/plain=clip-App \
    --via-attach "$host" --timeout 90000 script
  stop_process "$(daemon_pid)"
  [ -e "$work/read.done" ] || { fail "$name: the read did not finish: $(cat "$work/$name.app")"; return; }
  [ "$(cat "$work/read.rc")" = "$status" ] || fail "$name: the read exited $(cat "$work/read.rc"), not $status"
  [ "$(cat "$work/read.out")" = "$output" ] || fail "$name: the read printed '$(cat "$work/read.out")'"
  if [ "$answer" = - ]; then
    ! grep -q '^question capability' "$work/$name.app" || fail "$name: the person was asked: $(cat "$work/$name.app")"
  else
    grep -q '^question capability request=[1-9][0-9]* session=[1-9][0-9]* code=37$' "$work/$name.app" ||
      fail "$name: the person was not asked: $(cat "$work/$name.app")"
  fi
  local asked=0
  grep -q '^clipboard-request ' "$work/$name.app" && asked=1
  [ "$asked" = "$([ "$status" = 0 ] && echo 1 || echo 0)" ] ||
    fail "$name: the app was asked for its clipboard: $asked: $(cat "$work/$name.app")"
}

#         name          config                                                         answer status output
read_case allowed       '[security]\nclipboard_read = "allow"\n'                       -      0      clip-App
read_case denied        '[security]\nclipboard_read = "deny"\n'                        -      1      ''
read_case exfiltration  '[security]\nclipboard_read = "allow"\n[capabilities.local]\nread_exfiltration = "deny"\n' \
  -      1      ''
read_case asked-once    ''                                                             once   0      clip-App
read_case asked-denied  ''                                                             deny   1      ''

[ "$failures" = 0 ] && echo "clipboard policy from outside: ok"
exit $((failures > 0))
