/*
 * Creates the host's self-signed certificate and its key, and computes the fingerprint of a
 * certificate on disk. Generation builds both objects in memory, signs, exports them to PEM and
 * only then touches the disk, through the atomic file replacement. The fingerprint path reads a
 * PEM file back and hashes the parsed certificate. Small holder types free the GnuTLS objects on
 * each return path, and failures come back as false or an empty string.
 */
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "core/private_files.h"
#include "quic/quic_listener.h"

namespace talvenrik {

bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Sharing the target's directory keeps both names on one filesystem, which rename needs. mkstemp
  // overwrites the X's in place, so this string then holds the real name for the rename and
  // unlink.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAllBytes(fd, bytes) && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even after a failed write, and its own
  // error still blocks the rename.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

namespace {

// Owns a buffer that a GnuTLS export call allocates, hence gnutls_free; bytes() is valid only
// while the holder lives.
struct GnutlsDatum {
  gnutls_datum_t datum{nullptr, 0};
  ~GnutlsDatum() { gnutls_free(datum.data); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {datum.data, datum.size}; }
};

struct PrivateKeyHolder {
  gnutls_x509_privkey_t key = nullptr;
  ~PrivateKeyHolder() {
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};

struct CertificateHolder {
  gnutls_x509_crt_t crt = nullptr;
  ~CertificateHolder() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  }
};

constexpr std::string_view kQuicCommonName = "talvenrik-host";
constexpr std::time_t kQuicCertificateLifetime = 315360000;  // 3650 days

}  // namespace

bool generateSelfSignedPair(const std::string& certificatePath, const std::string& keyPath) {
  PrivateKeyHolder key;
  CertificateHolder certificate;
  if (gnutls_x509_privkey_init(&key.key) != 0 || gnutls_x509_privkey_generate(key.key, GNUTLS_PK_RSA, 2048, 0) != 0 ||
      gnutls_x509_crt_init(&certificate.crt) != 0) {
    return false;
  }
  std::uint8_t serial[16];
  if (gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial) != 0) return false;
  // Clears the sign bit: 0xff becomes 0x7f, while 0x25 stays as it is.
  serial[0] &= 0x7f;  // a positive big-endian integer
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_t crt = certificate.crt;
  // Subject and issuer carry the same name because the certificate signs itself. Signing comes
  // last, since the signature covers the fields set before it.
  if (gnutls_x509_crt_set_version(crt, 3) != 0 || gnutls_x509_crt_set_serial(crt, serial, sizeof serial) != 0 ||
      gnutls_x509_crt_set_activation_time(crt, now) != 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + kQuicCertificateLifetime) != 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kQuicCommonName.data(),
                                    kQuicCommonName.size()) != 0 ||
      gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kQuicCommonName.data(),
                                           kQuicCommonName.size()) != 0 ||
      gnutls_x509_crt_set_key(crt, key.key) != 0 || gnutls_x509_crt_sign2(crt, crt, key.key, GNUTLS_DIG_SHA256, 0) != 0) {
    return false;
  }
  GnutlsDatum keyPem;
  GnutlsDatum certificatePem;
  if (gnutls_x509_privkey_export2(key.key, GNUTLS_X509_FMT_PEM, &keyPem.datum) != 0 || keyPem.datum.size == 0 ||
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certificatePem.datum) != 0 ||
      certificatePem.datum.size == 0) {
    return false;
  }
  return writeFileAtomically(keyPath, keyPem.bytes()) && writeFileAtomically(certificatePath, certificatePem.bytes());
}

std::string certificateSha256(const std::string& path) {
  std::uint8_t pem[65536];
  const std::int64_t length = readFileInto(path.c_str(), pem, sizeof pem);
  // A read that fills the buffer may have been cut short, so 65535 bytes is the longest input
  // accepted.
  if (length <= 0 || length >= static_cast<std::int64_t>(sizeof pem)) return {};
  CertificateHolder certificate;
  const gnutls_datum_t datum{pem, static_cast<unsigned>(length)};
  if (gnutls_x509_crt_init(&certificate.crt) != 0 ||
      gnutls_x509_crt_import(certificate.crt, &datum, GNUTLS_X509_FMT_PEM) != 0) {
    return {};
  }
  std::uint8_t digest[32];
  std::size_t digestLength = sizeof digest;
  if (gnutls_x509_crt_get_fingerprint(certificate.crt, GNUTLS_DIG_SHA256, digest, &digestLength) != 0 ||
      digestLength != sizeof digest) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const std::uint8_t byte : digest) {
    // High half first: 0xa7 gives "a7".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

}  // namespace talvenrik
