// Process entry of vesperlin: the service, a service command or the app.
#include "app/roles.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = app::commandArgs(argc, argv);
  return app::run(*app::platformRoles(args), args);
}
