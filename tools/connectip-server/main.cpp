// connectip-server: a CONNECT-IP server over HTTP/1.1 and HTTP/2 with a
// certificate from a test CA made at start. See --help.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "connectip-server/flags.h"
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

  auto ca = testca::Authority::New();
  if (!ca) return fail(ca.error().Message());
  auto pair = ca->IssueLocalhost();
  if (!pair) return fail(pair.error().Message());
  if (!flags->CertDir.empty()) {
    if (auto r = ca->WriteFiles(flags->CertDir, *pair); !r) return fail(r.error().Message());
  }
  auto creds = pair->ServerCredentials();
  if (!creds) return fail(creds.error().Message());
  flags->Server.Certificate = *creds;

  auto server = connectipserver::Server::Start(std::move(flags->Server));
  if (!server) return fail(server.error().Message());
  std::printf("listening on %s\n", (*server)->URL().c_str());
  if (!flags->CertDir.empty()) std::printf("CA certificate in %s/ca.pem\n", flags->CertDir.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*server)->Close();
  return 0;
}
