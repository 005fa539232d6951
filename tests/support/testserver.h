// Test servers on the loopback for tests that dial them: every server
// presents a localhost certificate from one test CA made for the test and
// expects one client's credentials. Failures come back as errors, so the test
// decides how to stop instead of going on with a server that never started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/dialer.h"
#include "connectip-server/server.h"
#include "support/addrs.h"
#include "testca/testca.h"

namespace testserver {

class Servers {
 public:
  // A fresh CA and its certificate for localhost.
  static base::Result<Servers> New() {
    auto ca = testca::Authority::New();
    if (!ca) return base::Fail(ca.error());
    auto pair = ca->IssueLocalhost();
    if (!pair) return base::Fail(pair.error());
    auto creds = pair->ServerCredentials();
    if (!creds) return base::Fail(creds.error());
    auto roots = ca->Roots();
    if (!roots) return base::Fail(roots.error());
    return Servers(std::move(*ca), std::move(*pair), std::move(*creds), std::move(*roots));
  }

  // The credentials the servers expect and the dialers send.
  std::string Client = "alice";
  std::string Password = "secret";
  // Set: sent by servers started without addresses or a hang-up of their own.
  std::optional<connectipserver::Assignment> Initial;

  // Starts a server with the localhost certificate and the credentials.
  base::Result<std::unique_ptr<connectipserver::Server>> Start(
      connectipserver::Options o = {}) const {
    o.Certificate = creds_;
    o.Client = Client;
    o.Password = Password;
    if (Initial && !o.Initial.Addresses && !o.Initial.Hangup) o.Initial = *Initial;
    return connectipserver::Server::Start(std::move(o));
  }

  // A network that moved: Old answers every request with 308 and Target's
  // URL, and Target serves the network at "/net".
  struct Move {
    std::unique_ptr<connectipserver::Server> Old, Target;
  };
  base::Result<Move> StartMove() const {
    auto target = Start({.NetworkPath = "/net"});
    if (!target) return base::Fail(target.error());
    auto old = Start({.RefuseStatus = 308, .MovedURL = (*target)->URL()});
    if (!old) return base::Fail(old.error());
    return Move{std::move(*old), std::move(*target)};
  }

  // Points the dialer at the server (URL and address) with the credentials,
  // trusting the CA alone.
  void Aim(client::Dialer& d, const connectipserver::Server& s) const {
    d.Server = s.URL();
    d.Addr = s.Addr();
    d.Client = Client;
    d.Password = Password;
    d.TLSConfig = TLS();
  }

  // TLS settings that trust the CA alone.
  tls::Config TLS() const { return tls::Config{.Creds = roots_}; }
  const std::shared_ptr<const tls::Credentials>& Roots() const { return roots_; }
  // What the servers present.
  const std::shared_ptr<const tls::Credentials>& Certificate() const { return creds_; }

  // Writes ca.pem, server.pem and server-key.pem into dir.
  base::Result<void> WriteFiles(const std::string& dir) const { return ca_.WriteFiles(dir, pair_); }

 private:
  Servers(testca::Authority ca, testca::KeyPair pair, std::shared_ptr<const tls::Credentials> creds,
          std::shared_ptr<const tls::Credentials> roots)
      : ca_(std::move(ca)),
        pair_(std::move(pair)),
        creds_(std::move(creds)),
        roots_(std::move(roots)) {}

  testca::Authority ca_;
  testca::KeyPair pair_;
  std::shared_ptr<const tls::Credentials> creds_, roots_;
};

// What most servers in the tests assign: 10.0.0.2 (and fd00::2 when asked),
// every address in 10.0.0.0/8 routed, and one DNS server with the search
// domain "corp".
inline connectipserver::Assignment SampleAssignment(bool withIPv6 = false) {
  using testaddrs::A;
  using testaddrs::P;
  connectipserver::Assignment a;
  a.Addresses = {{.RequestID = 1, .Prefix = P("10.0.0.2/32")}};
  if (withIPv6) a.Addresses->push_back({.RequestID = 2, .Prefix = P("fd00::2/128")});
  a.Routes = {{.Start = A("10.0.0.0"), .End = A("10.255.255.255"), .Protocol = 0}};
  capsule::Nameserver ns;
  ns.Priority = 1;
  ns.IPv4 = {A("10.0.0.53")};
  a.DNS = {{.Nameservers = {ns}, .InternalDomains = {}, .SearchDomains = {"corp"}}};
  return a;
}

}  // namespace testserver
