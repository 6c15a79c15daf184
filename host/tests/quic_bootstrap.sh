# What the tests of the host over QUIC share: their daemon, ended with the
# test, and asking it for a bootstrap line. Needs $host and
# outside_common.sh.

end_with_test

# start_quic_daemon: the daemon with an ephemeral QUIC port; sets sock (its
# socket's name) and log (its log file). The test ends when it does not start.
start_quic_daemon() {
  "$host" --ensure-daemon --quic-port 0 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
  sock=$(basename "$(ls "$TALVENRIK_HOME"/host-*.sock)")
  log=$(ls "$TALVENRIK_HOME"/host-*.log)
}

# bootstrap: needs $sock; one line, a fresh token each time; sets port, token and digest.
bootstrap() {
  line=$("$host" --quic-bootstrap --socket "$sock" 2>&1)
  [[ "$line" =~ ^quic_port=([0-9]+)\ quic_token=([0-9a-f]{64})\ quic_cert_sha256=([0-9a-f]{64})$ ]] ||
    { fail "bootstrap: $line"; return 1; }
  port=${BASH_REMATCH[1]}
  token=${BASH_REMATCH[2]}
  digest=${BASH_REMATCH[3]}
}
