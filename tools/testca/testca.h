// A certificate authority made on the spot for tests and the test server:
// an ECDSA P-256 root that issues server certificates for names and
// addresses. Nothing here is meant to be trusted outside a test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"
#include "tls/credentials.h"

namespace testca {

// A certificate chain (leaf first) and its private key, in PEM.
struct KeyPair {
  std::string ChainPEM;
  std::string KeyPEM;

  // Credentials a TLS server presents.
  base::Result<std::shared_ptr<const tls::Credentials>> ServerCredentials() const;
};

class Authority {
 public:
  // A fresh root named `commonName`, valid from an hour ago for 30 days.
  static base::Result<Authority> New(const std::string& commonName = "vesperlin test CA");

  // A server certificate for the DNS names and IP addresses, signed by this root.
  base::Result<KeyPair> Issue(const std::vector<std::string>& dnsNames,
                              const std::vector<netip::Addr>& ips) const;
  // The usual one: "localhost", 127.0.0.1 and ::1.
  base::Result<KeyPair> IssueLocalhost() const;

  // Credentials that trust this root alone (not the system's roots).
  base::Result<std::shared_ptr<const tls::Credentials>> Roots() const;

  const std::string& CertPEM() const { return root_.ChainPEM; }

  // Writes ca.pem (the root), server.pem and server-key.pem (`server`) into
  // dir, which must exist.
  base::Result<void> WriteFiles(const std::string& dir, const KeyPair& server) const;

 private:
  explicit Authority(KeyPair root) : root_(std::move(root)) {}
  KeyPair root_;
};

}  // namespace testca
