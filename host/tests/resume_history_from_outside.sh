#!/bin/bash
# An app that mirrors its pane's history, lost without a goodbye, comes
# back with the screen it kept and is answered "resumed": the history it
# mirrors moves again at once, not only once something forces the pane's
# whole state on it, with and without an upgrade of the host between the
# loss and the comeback. Each comeback prints lines that scroll into the
# history and waits for them there; no checkpoint comes.
#
# usage: resume_history_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-history

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

dir=$work/records
mkdir -m 700 "$dir"
record=$dir/app.tvkr

# field FILE NAME: a field of a saved Welcome.
field() { sed -n "s/^$2=//p" "$1"; }

# blob_of WELCOME KEPT: the app's record from the identities of a saved
# Welcome, its pane and the snapshot it kept; its resume blob, as
# `resume-record read` gives it, in $work/blob.
blob_of() {
  perl -e '
    my ($kept, @ids) = @ARGV;
    open(my $f, "<:raw", $kept) or die;
    local $/;
    my $snapshot = <$f>;
    binmode STDOUT;
    print join("", map { pack("H*", $_) } @ids), pack("Q<CQ<Q<L<", 0, 255, 0, 0, length($snapshot)), $snapshot;' -- \
    "$2" "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" "$(field "$1" client)" "$(field "$1" attachment)" \
    "$(field "$1" resume-key)" "$pane" | "$program" resume-record write "$record" 2>"$work/err" ||
    { fail "the write of the app's record: $(cat "$work/err")"; return 1; }
  "$program" resume-record read "$record" >"$work/blob" 2>"$work/err" ||
    { fail "the read of the app's record: $(cat "$work/err")"; return 1; }
}

# app OUT OPTION...: one script connection of the app, mirroring up to 1000
# history lines, to the serving host (standard input its lines).
app() {
  local out=$1
  shift
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 "$@" script --history 1000 \
    >"$work/$out" 2>&1
  local status=$?
  say "app $out $* ($status)"
  cat "$work/$out" >>"$work/log"
  return "$status"
}

# stat_of OUT NAME: a number of the last "stats 1" line in $work/OUT.
stat_of() { sed -n "s/^stats 1 .*\\b$2=\\([0-9]*\\).*/\\1/p" "$work/$1" | tail -n 1; }

start_host "the first host"
app first --save-welcome "$work/welcome-0" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-1; seq -f first-%03g 1 60\n
@until $stay $work/pid-1
@until-history $stay 1 first-010
@acks off
@keep 1 $dir/kept-0
EOF
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first")
[ -n "$pane" ] && [ -s "$dir/kept-0" ] ||
  { cat "$work/log"; echo "FAIL: the app's first connection did not keep its pane"; exit 1; }

# comeback ROUND: the app lost after round ROUND-1 comes back with the
# record of that round's Welcome and the screen it kept, is answered
# "resumed", prints lines past its screen and finds them in its history.
comeback() {
  local round=$1 before=$(($1 - 1))
  blob_of "$work/welcome-$before" "$dir/kept-$before" || return 1
  app "comeback-$round" --resume-blob "$work/blob" --save-welcome "$work/welcome-$round" <<EOF
@until-line $stay pane-bound 1
@text 1 seq -f back-$round-%03g 1 60\n
@until-history $stay 1 back-$round-010
@stats 1
@acks off
@keep 1 $dir/kept-$round
EOF
  local status=$? out=$work/comeback-$round
  grep -qx "resumed-pane $pane resumed" "$out" ||
    fail "comeback $round: the pane was not answered resumed: $(grep '^resumed-pane' "$out")"
  [ "$status" = 0 ] || { fail "comeback $round: its history did not move ($status): $(tail -3 "$out")"; return 1; }
  [ "$(stat_of "comeback-$round" checkpoints)" = 0 ] ||
    fail "comeback $round: a checkpoint came: $(grep '^stats' "$out")"
  [ "$(stat_of "comeback-$round" mismatches)" = 0 ] ||
    fail "comeback $round: the app's copy of the pane went wrong: $(grep '^stats' "$out")"
}

comeback 1 && {
  say "the upgrade between the loss and the comeback"
  take_over_hop 1 && comeback 2
}

end_test "resume history from outside"
