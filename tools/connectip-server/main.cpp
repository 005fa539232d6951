// connectip-server: a CONNECT-IP server over HTTP/1.1 and HTTP/2 with a
// certificate from a test CA made at start. See --help.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "connectip-server/flags.h"
#include "connectip-server/gateway.h"
#include "connectip-server/server.h"
#include "testca/testca.h"

namespace {

std::atomic<bool> stop{false};

extern "C" void onSignal(int) {
  stop.store(true);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "connectip-server: %s\n", message.c_str());
  return 1;
}

// The server's certificate: the one kept in the certificate directory by an
// earlier run (so a restarted server keeps its clients' trust), else one from
// a new test CA naming localhost and the listening address, written there.
base::Result<testca::KeyPair> certificate(const connectipserver::Flags& flags) {
  if (!flags.CertDir.empty()) {
    auto chain = base::ReadFile(flags.CertDir + "/server.pem");
    auto key = base::ReadFile(flags.CertDir + "/server-key.pem");
    if (chain && key) return testca::KeyPair{.ChainPEM = *chain, .KeyPEM = *key};
  }
  auto ca = testca::Authority::New();
  if (!ca) return base::Fail(ca.error());
  std::vector<netip::Addr> ips{netip::Addr::From4({127, 0, 0, 1}), *netip::Addr::Parse("::1")};
  const netip::Addr& listen = flags.Server.Listen.Addr();
  if (!listen.IsUnspecified() && std::find(ips.begin(), ips.end(), listen) == ips.end()) {
    ips.push_back(listen);
  }
  auto pair = ca->Issue({"localhost"}, ips);
  if (!pair) return base::Fail(pair.error());
  if (!flags.CertDir.empty()) {
    if (auto r = ca->WriteFiles(flags.CertDir, *pair); !r) return base::Fail(r.error());
  }
  return pair;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = connectipserver::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) {
    std::fprintf(stderr, "connectip-server: %s\n%s", flags.error().Message().c_str(),
                 connectipserver::kUsage);
    return 2;
  }
  if (flags->Help) {
    std::fputs(connectipserver::kUsage, stdout);
    return 0;
  }

  auto pair = certificate(*flags);
  if (!pair) return fail(pair.error().Message());
  auto creds = pair->ServerCredentials();
  if (!creds) return fail(creds.error().Message());
  flags->Server.Certificate = *creds;

  std::unique_ptr<connectipserver::Gateway> gateway;
  if (!flags->GatewayPools.empty()) {
    auto g = connectipserver::Gateway::Open(flags->GatewayDevice, flags->GatewayPools);
    if (!g) return fail(g.error().Message());
    gateway = std::move(*g);
    auto* gw = gateway.get();
    flags->Server.Assign = [gw](connectipserver::ReplyFunc reply) {
      return gw->Assign(std::move(reply));
    };
    flags->Server.OnPacket = [gw](std::span<const std::uint8_t> packet,
                                  const connectipserver::ReplyFunc&) { gw->Write(packet); };
    flags->Server.OnBatchEnd = [gw] { gw->Flush(); };
  }

  auto server = connectipserver::Server::Start(std::move(flags->Server));
  if (!server) return fail(server.error().Message());
  if (gateway) std::printf("gateway device %s\n", gateway->DeviceName().c_str());
  std::printf("listening on %s\n", (*server)->URL().c_str());
  if (!flags->CertDir.empty()) std::printf("CA certificate in %s/ca.pem\n", flags->CertDir.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The tunnels end before the gateway that holds their addresses.
  (*server)->Close();
  if (gateway) gateway->Close();
  return 0;
}
