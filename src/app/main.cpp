// Process entry of vesperlin. For now it only prints the usage text; the roles
// (app, service, service commands) come with the desktop app.
#include <cstdio>
#include <string>

#include "app/flags.h"

int main() {
  const std::string usage = app::usageText();
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return 0;
}
