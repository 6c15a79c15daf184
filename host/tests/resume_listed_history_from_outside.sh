#!/bin/bash
# An app that mirrors a pane's 1,000 lines of history comes back resumed,
# listing in its Greet that it holds lines 0-50: it is sent those lines
# again and what followed its stream, not the whole history. After an
# upgrade of the host between the loss and the comeback it is sent no more
# bytes than without one.
#
# usage: resume_listed_history_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-listed

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))


. "$here/resume_common.sh"
# The app mirrors the whole history.
app_script=(--history 5000)

# listed_blob_of WELCOME KEPT EPOCH: the app's resume blob, as blob_of
# gives it, with the pane's entry naming history epoch EPOCH and the lines
# [0, 51) as held, in $work/blob.
listed_blob_of() {
  blob_of "$1" "$2" "$pane" "$work/read" || return 1
  # The description: resume identity, peer present, peer, one entry; the
  # entry's epoch at 74 and its range count (0) at 78.
  perl -e '
    my ($epoch) = @ARGV;
    binmode STDIN;
    binmode STDOUT;
    local $/;
    my $blob = <STDIN>;
    my $length = unpack("V", substr($blob, 16, 4));
    my $description = substr($blob, 20, $length);
    die "not one entry\n" unless substr($description, 16, 1) eq "\x01" && substr($description, 33, 1) eq "\x01" &&
      substr($description, 78, 1) eq "\x00";
    $description = substr($description, 0, 74) . pack("V", $epoch) . "\x01" . pack("Q<Q<", 0, 51) .
      substr($description, 79);
    print substr($blob, 0, 16), pack("V", length($description)), $description, substr($blob, 20 + $length);' \
    "$3" <"$work/read" >"$work/blob" 2>"$work/err" || { fail "the blob did not take the held lines: $(cat "$work/err")"; return 1; }
}


start_host "the first host"
app first --save-welcome "$work/welcome-0" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-1; seq -f line-%04g 1 1000\n
@until $stay $work/pid-1
@until-screen $stay 1 line-1000
@until-history $stay 1 line-0970
@history 1
@acks off
@keep 1 $dir/kept-0
EOF
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first")
epoch=$(sed -n 's/^history 1 {"epoch":\([0-9]*\),.*/\1/p' "$work/first" | tail -n 1)
[ -n "$pane" ] && [ -n "$epoch" ] && [ "$epoch" != 0 ] && [ -s "$dir/kept-0" ] ||
  { cat "$work/log"; echo "FAIL: the app's first connection did not keep its pane and its history's epoch"; exit 1; }

# comeback ROUND: the app lost after round ROUND-1 comes back resumed with
# lines 0-50 held; it waits for them and for its typing to show, and notes
# the bytes the pane sent it in $bytes.
comeback() {
  local round=$1 before=$(($1 - 1))
  bytes=
  listed_blob_of "$work/welcome-$before" "$dir/kept-$before" "$epoch" || return 1
  app "comeback-$round" --resume-blob "$work/blob" --save-welcome "$work/welcome-$round" <<EOF
@until-line $stay pane-bound 1
@until-history $stay 1 line-0030
@text 1 echo mark-$round\n
@until-screen $stay 1 mark-$round
@stats 1
@acks off
@keep 1 $dir/kept-$round
EOF
  local status=$? out=$work/comeback-$round
  grep -qx "resumed-pane $pane resumed" "$out" ||
    fail "comeback $round: the pane was not answered resumed: $(grep '^resumed-pane' "$out")"
  [ "$status" = 0 ] || { fail "comeback $round: the held lines did not come ($status): $(tail -3 "$out")"; return 1; }
  bytes=$(stat_of "comeback-$round" bytes)
  say "comeback $round: $bytes bytes"
}

comeback 1 && {
  without=$bytes
  take_over_hop 1 && comeback 2 && {
    # The same lines and frames both times; a few bytes of frames may differ.
    [ "$bytes" -le $((without + without / 4)) ] ||
      fail "after the upgrade the app was sent $bytes bytes, without one $without"
  }
}

end_test "resume listed history from outside"
