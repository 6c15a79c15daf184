# What the tests of the host over QUIC share: asking the daemon for a
# bootstrap line. Needs $host, $sock (the socket's name) and fail.

# bootstrap: one line, a fresh token each time; sets port, token and digest.
bootstrap() {
  line=$("$host" --quic-bootstrap --socket "$sock" 2>&1)
  [[ "$line" =~ ^quic_port=([0-9]+)\ quic_token=([0-9a-f]{64})\ quic_cert_sha256=([0-9a-f]{64})$ ]] ||
    { fail "bootstrap: $line"; return 1; }
  port=${BASH_REMATCH[1]}
  token=${BASH_REMATCH[2]}
  digest=${BASH_REMATCH[3]}
}
