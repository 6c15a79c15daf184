# What the outside tests of an app's comeback share: reading a saved
# Welcome, writing the app's resume record and reading its blob back, one
# script connection of the app, and the numbers of its stats lines.
# Sourced after outside_common.sh and install_program, with $client, $work
# and $host_socket set; the app's record is $record, in the private folder
# $dir.

dir=$work/records
mkdir -m 700 "$dir"
record=$dir/app.tvkr

# field FILE NAME: a field of a saved Welcome.
field() { sed -n "s/^$2=//p" "$1"; }

# blob_of WELCOME KEPT PANE [OUT]: the app's record from the identities of
# a saved Welcome, its pane (wire-order hex) and, unless KEPT is "-", the
# snapshot it kept; its resume blob, as `resume-record read` gives it, in
# OUT ($work/blob by default).
blob_of() {
  local out=${4:-$work/blob}
  perl -e '
    my ($kept, @ids) = @ARGV;
    my $snapshot = "";
    if ($kept ne "-") { open(my $f, "<:raw", $kept) or die; local $/; $snapshot = <$f>; }
    binmode STDOUT;
    print join("", map { pack("H*", $_) } @ids), pack("Q<CQ<Q<L<", 0, 255, 0, 0, length($snapshot)), $snapshot;' -- \
    "$2" "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" "$(field "$1" client)" "$(field "$1" attachment)" \
    "$(field "$1" resume-key)" "$3" | "$program" resume-record write "$record" 2>"$work/err" ||
    { fail "the write of the app's record: $(cat "$work/err")"; return 1; }
  "$program" resume-record read "$record" >"$out" 2>"$work/err" ||
    { fail "the read of the app's record: $(cat "$work/err")"; return 1; }
}

# app OUT OPTION...: one script connection of the app to the serving host
# with the options given before the command and ${app_script[@]} after it
# (standard input its lines); what it printed in $work/OUT and the log.
app_script=()
app() {
  local out=$1
  shift
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 "$@" script "${app_script[@]}" \
    >"$work/$out" 2>&1
  local status=$?
  say "app $out $* ($status)"
  cat "$work/$out" >>"$work/log"
  return "$status"
}

# stat_of OUT NAME: a number of the last "stats 1" line in $work/OUT.
stat_of() { sed -n "s/^stats 1 .*\\b$2=\\([0-9]*\\).*/\\1/p" "$work/$1" | tail -n 1; }
