// Process entry of vesperlin. The service role runs here; the app and the
// service installation commands come with the desktop app.
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/options.h"
#include "app/service.h"

int main(int argc, char** argv) {
  const std::string usage = app::usageText();
  auto o = app::parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!o) {
    std::fprintf(stderr, "%s\n", o.error().Message().c_str());
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  if (o->service) return app::runService(*o);
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return 0;
}
