/*
 * Parses arguments into options without a flag table, usage text or help request. Each name is
 * tried as a boolean and then as a text field, and the pointer found decides both how the value is
 * read and where it goes. The first argument that does not fit ends the parsing with an error, and
 * the options filled so far are dropped.
 */
#include "app/options.h"

#include "app/flags.h"
#include "base/fmt.h"

namespace app {

namespace {

bool* boolField(options& o, std::string_view name) {
  if (name == "service") return &o.service;
  if (name == "install-service") return &o.install;
  if (name == "update-service") return &o.update;
  if (name == "uninstall-service") return &o.uninstall;
  if (name == "v") return &o.verbose;
  if (name == "tray") return &o.tray;
  if (name == "quiet") return &o.quiet;
  return nullptr;
}

std::string* textField(options& o, std::string_view name) {
  if (name == "dir") return &o.dir;
  if (name == "pprof") return &o.pprof;
  if (name == "user") return &o.user;
  if (name == "socket") return &o.socket;
  return nullptr;
}

}  // namespace

base::Result<options> parseFlags(const std::vector<std::string>& args) {
  options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return base::Fail(base::Errorf("unexpected argument %q", a));
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view name = a.substr(0, a.find('='));
    const bool hasValue = name.size() < a.size();
    std::string_view value = hasValue ? a.substr(name.size() + 1) : std::string_view();
    if (bool* b = boolField(o, name)) {
      // Only "true" and "false" are accepted after "=", so "-v=1" is an error in this overload.
      if (!hasValue || value == "true") {
        *b = true;
      } else if (value == "false") {
        *b = false;
      } else {
        return base::Fail(base::Errorf("invalid boolean value %q for -%s", value, name));
      }
    } else if (std::string* t = textField(o, name)) {
      if (!hasValue) {
        if (i + 1 >= args.size())
          return base::Fail(base::Errorf("flag needs an argument: -%s", name));
        // Moving i here makes the loop skip the value, which would otherwise be parsed as an
        // argument of its own.
        value = args[++i];
      }
      *t = std::string(value);
    } else {
      return base::Fail(base::Errorf("flag provided but not defined: -%s", name));
    }
  }
  return o;
}

}  // namespace app
