// The test server's command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "connectip-server/server.h"

namespace connectipserver {

struct Flags {
  Options Server;
  std::string CertDir;  // where ca.pem, server.pem and server-key.pem go
  // Gateway mode: the address pools and the TUN device's name.
  std::vector<netip::Prefix> GatewayPools;
  std::string GatewayDevice = "vlgw0";
  bool Help = false;
};

// Parses "--name value" and "--name=value" arguments (without the program name).
base::Result<Flags> ParseFlags(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace connectipserver
