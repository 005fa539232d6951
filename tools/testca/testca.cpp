/*
 * Makes a self-signed root and server certificates signed by it, using GnuTLS. Authority::New
 * creates the root and keeps it as PEM text; Issue loads that text back into handles, builds a new
 * key and certificate, and signs with the root's key. Both go through newKey, newCert and
 * exportPair, and add their own extensions between the last two. The results are handed on as PEM,
 * as TLS credentials or as files. A failed GnuTLS call becomes an error through check, and the
 * handle owners free what was made so far.
 */
#include "testca/testca.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/fmt.h"
#include "tls/gnutls_error.h"

namespace testca {
namespace {

// 720 hours, or 2,592,000 seconds, counted from the time of issue.
constexpr auto kValidity = std::chrono::hours(24 * 30);

// Owners of the GnuTLS handles, so every way out frees them.
struct Crt {
  gnutls_x509_crt_t h = nullptr;
  ~Crt() {
    if (h) gnutls_x509_crt_deinit(h);
  }
};
struct Key {
  gnutls_x509_privkey_t h = nullptr;
  ~Key() {
    if (h) gnutls_x509_privkey_deinit(h);
  }
};

// GnuTLS reports errors as negative codes, so zero and positive results pass. `what` names the
// step in the message.
base::Result<void> check(int rc, const char* what) {
  if (rc < 0) return base::Fail(base::Errorf("test CA: %s: %w", what, tls::GnuTLSError(rc)));
  return base::Ok();
}

// Borrows the string's bytes without a copy, so s must outlive the datum. The cast is needed
// because gnutls_datum_t has no const form; the imports that use it only read.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned int>(s.size())};
}

// Copies out a buffer that GnuTLS allocated and then frees it, so d.data must not be used
// afterwards.
std::string takeDatum(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

// Expects an empty k: init overwrites the handle, so one already held would leak.
base::Result<void> newKey(Key& k) {
  if (auto r = check(gnutls_x509_privkey_init(&k.h), "key"); !r) return r;
  return check(gnutls_x509_privkey_generate(k.h, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
               "key");
}

// Version, serial, validity, subject and public key: what every certificate has.
base::Result<void> newCert(Crt& c, const Key& k, const std::string& commonName) {
  if (auto r = check(gnutls_x509_crt_init(&c.h), "certificate"); !r) return r;
  unsigned char serial[16];
  if (auto r = check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial"); !r) return r;
  // The serial is encoded as a signed integer whose top bit is the sign. Clearing it turns a first
  // byte of 0xC3 into 0x43.
  serial[0] &= 0x7f;  // a positive number
  // Validity starts an hour before now, so a client whose clock is a little behind still accepts a
  // fresh certificate.
  std::time_t now = std::time(nullptr);
  const char* err = nullptr;
  std::string dn = "CN=" + commonName;
  // The calls in the braces all run, in the order written, before the loop body first looks at a
  // result. A failure therefore does not stop the later calls, but the first one in the list is
  // the one returned.
  for (auto [rc, what] : {
           std::pair{gnutls_x509_crt_set_version(c.h, 3), "version"},
           std::pair{gnutls_x509_crt_set_serial(c.h, serial, sizeof serial), "serial"},
           std::pair{gnutls_x509_crt_set_activation_time(c.h, now - 3600), "activation"},
           std::pair{
               gnutls_x509_crt_set_expiration_time(
                   c.h, now + std::chrono::duration_cast<std::chrono::seconds>(kValidity).count()),
               "expiration"},
           std::pair{gnutls_x509_crt_set_dn(c.h, dn.c_str(), &err), "subject"},
           std::pair{gnutls_x509_crt_set_key(c.h, k.h), "public key"},
       }) {
    if (auto r = check(rc, what); !r) return r;
  }
  unsigned char id[64];
  // Goes in as the size of the buffer and comes back as the length of the id, 20 bytes for SHA-1.
  std::size_t idLen = sizeof id;
  if (auto r = check(gnutls_x509_crt_get_key_id(c.h, GNUTLS_KEYID_USE_SHA1, id, &idLen), "key id");
      !r) {
    return r;
  }
  return check(gnutls_x509_crt_set_subject_key_id(c.h, id, idLen), "key id");
}

// Writes out the one certificate in c and its key, with no issuer behind it. An issued pair's
// ChainPEM thus holds the server certificate alone, and a client must get the root separately.
base::Result<KeyPair> exportPair(const Crt& c, const Key& k) {
  gnutls_datum_t cert{}, key{};
  if (auto r = check(gnutls_x509_crt_export2(c.h, GNUTLS_X509_FMT_PEM, &cert), "export"); !r) {
    return base::Fail(r.error());
  }
  std::string certPEM = takeDatum(cert);
  if (auto r = check(gnutls_x509_privkey_export2(k.h, GNUTLS_X509_FMT_PEM, &key), "export"); !r) {
    return base::Fail(r.error());
  }
  return KeyPair{std::move(certPEM), takeDatum(key)};
}

base::Result<void> writeFile(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(base::Errorf("test CA: cannot create %s", path));
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered data may reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return base::Fail(base::Errorf("test CA: cannot write %s", path));
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<const tls::Credentials>> KeyPair::ServerCredentials() const {
  auto c = tls::Credentials::New();
  if (!c) return base::Fail(c.error());
  // Parses both PEM texts here, so a damaged certificate or key shows up as an error now and not
  // at the first handshake.
  if (auto r = (*c)->SetKeyPairPEM(ChainPEM, KeyPEM); !r) return base::Fail(r.error());
  return std::shared_ptr<const tls::Credentials>(std::move(*c));
}

base::Result<Authority> Authority::New(const std::string& commonName) {
  Key k;
  Crt c;
  if (auto r = newKey(k); !r) return base::Fail(r.error());
  if (auto r = newCert(c, k, commonName); !r) return base::Fail(r.error());
  // Marks the certificate as a CA with no limit on path length (-1) and lets its key sign
  // certificates. Signing comes last because the signature covers the fields set before it;
  // subject and issuer are the same handle, which makes it self-signed.
  for (auto [rc, what] : {
           std::pair{gnutls_x509_crt_set_basic_constraints(c.h, 1, -1), "constraints"},
           std::pair{
               gnutls_x509_crt_set_key_usage(c.h, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN |
                                                      GNUTLS_KEY_DIGITAL_SIGNATURE),
               "key usage"},
           std::pair{gnutls_x509_crt_sign2(c.h, c.h, k.h, GNUTLS_DIG_SHA256, 0), "signature"},
       }) {
    if (auto r = check(rc, what); !r) return base::Fail(r.error());
  }
  auto pair = exportPair(c, k);
  if (!pair) return base::Fail(pair.error());
  return Authority(std::move(*pair));
}

base::Result<KeyPair> Authority::Issue(const std::vector<std::string>& dnsNames,
                                       const std::vector<netip::Addr>& ips) const {
  Crt ca;
  Key caKey;
  // These point into root_, which stays unchanged throughout this const method.
  gnutls_datum_t caCert = datum(root_.ChainPEM), caKeyPEM = datum(root_.KeyPEM);
  if (auto r = check(gnutls_x509_crt_init(&ca.h), "root"); !r) return base::Fail(r.error());
  if (auto r = check(gnutls_x509_crt_import(ca.h, &caCert, GNUTLS_X509_FMT_PEM), "root"); !r) {
    return base::Fail(r.error());
  }
  if (auto r = check(gnutls_x509_privkey_init(&caKey.h), "root key"); !r) {
    return base::Fail(r.error());
  }
  if (auto r =
          check(gnutls_x509_privkey_import(caKey.h, &caKeyPEM, GNUTLS_X509_FMT_PEM), "root key");
      !r) {
    return base::Fail(r.error());
  }

  Key k;
  Crt c;
  if (auto r = newKey(k); !r) return base::Fail(r.error());
  std::string cn = !dnsNames.empty() ? dnsNames.front()
                   : !ips.empty()    ? ips.front().String()
                                     : "test server";
  if (auto r = newCert(c, k, cn); !r) return base::Fail(r.error());
  for (const std::string& name : dnsNames) {
    // Append keeps the names added so far; each call would otherwise replace them.
    if (auto r = check(gnutls_x509_crt_set_subject_alt_name(c.h, GNUTLS_SAN_DNSNAME, name.data(),
                                                            name.size(), GNUTLS_FSAN_APPEND),
                       "DNS name");
        !r) {
      return base::Fail(r.error());
    }
  }
  for (const netip::Addr& ip : ips) {
    // GnuTLS takes an address as raw bytes in network order, not as text.
    auto bytes = ip.Bytes();
    if (auto r = check(gnutls_x509_crt_set_subject_alt_name(c.h, GNUTLS_SAN_IPADDRESS, bytes.data(),
                                                            bytes.size(), GNUTLS_FSAN_APPEND),
                       "IP address");
        !r) {
      return base::Fail(r.error());
    }
  }
  // The root's subject key id, set by newCert, becomes this certificate's authority key id, which
  // lets a verifier match it to its issuer.
  unsigned char caID[64];
  std::size_t caIDLen = sizeof caID;
  unsigned critical = 0;
  if (auto r =
          check(gnutls_x509_crt_get_subject_key_id(ca.h, caID, &caIDLen, &critical), "root key id");
      !r) {
    return base::Fail(r.error());
  }
  // Not a CA, and limited to TLS servers. Signing again comes last, this time with the root as
  // issuer and the root's key.
  for (auto [rc, what] : {
           std::pair{gnutls_x509_crt_set_basic_constraints(c.h, 0, -1), "constraints"},
           std::pair{gnutls_x509_crt_set_key_usage(c.h, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage"},
           std::pair{gnutls_x509_crt_set_key_purpose_oid(c.h, GNUTLS_KP_TLS_WWW_SERVER, 0),
                     "key purpose"},
           std::pair{gnutls_x509_crt_set_authority_key_id(c.h, caID, caIDLen), "authority key id"},
           std::pair{gnutls_x509_crt_sign2(c.h, ca.h, caKey.h, GNUTLS_DIG_SHA256, 0), "signature"},
       }) {
    if (auto r = check(rc, what); !r) return base::Fail(r.error());
  }
  return exportPair(c, k);
}

base::Result<KeyPair> Authority::IssueLocalhost() const {
  return Issue({"localhost"}, {netip::Addr::From4({127, 0, 0, 1}), *netip::Addr::Parse("::1")});
}

base::Result<std::shared_ptr<const tls::Credentials>> Authority::Roots() const {
  auto c = tls::Credentials::New();
  if (!c) return base::Fail(c.error());
  auto n = (*c)->AddRootsPEM(root_.ChainPEM);
  if (!n) return base::Fail(n.error());
  // root_.ChainPEM holds exactly one certificate, so another count means that the text was not
  // read as expected.
  if (*n != 1) return base::Fail(base::Error("test CA: the root did not load"));
  return std::shared_ptr<const tls::Credentials>(std::move(*c));
}

// The directory must exist already, as fopen does not create it. Files of the same names are
// overwritten, and a failure leaves those written before it in place. The root's private key is
// not written, so later runs can reuse the server pair but cannot issue more from this root.
base::Result<void> Authority::WriteFiles(const std::string& dir, const KeyPair& server) const {
  for (auto [name, data] :
       {std::pair{"ca.pem", &root_.ChainPEM}, std::pair{"server.pem", &server.ChainPEM},
        std::pair{"server-key.pem", &server.KeyPEM}}) {
    if (auto r = writeFile(dir + "/" + name, *data); !r) return r;
  }
  return base::Ok();
}

}  // namespace testca
