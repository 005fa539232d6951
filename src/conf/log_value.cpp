/*
 * Groups a few fields by name for the logger, turning the password into a bool before it is handed
 * over.
 */
#include "conf/conf.h"

namespace conf {

slog::Value Config::LogValue() const {
  return slog::Value::OfGroup({
      slog::String("name", Name),
      slog::String("url", URL),
      slog::String("client", Client),
      slog::Bool("password_set", !Password.empty()),
      slog::String("transport", std::string(Transport.String())),
  });
}

}  // namespace conf
