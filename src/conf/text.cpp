/*
 * Prints a record in a form that Parse reads back. Optional fields still at their defaults are
 * left out, since leaving them out parses to the same values, while URL and Client are written
 * even when empty.
 */
#include "base/base64.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "conf/conf.h"

namespace conf {
namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

}  // namespace

std::string Config::Text() const {
  std::string iface;
  if (MTU != 0) line(iface, "MTU", std::to_string(MTU));
  if (Queues != 0) line(iface, "Queues", std::to_string(Queues));
  if (!BindInterface.empty()) line(iface, "BindInterface", BindInterface);
  // The # flag adds the 0x that parseMark needs to pick base 16: 448 is written as 0x1c0.
  if (Mark != 0) line(iface, "Mark", base::Sprintf("%#x", Mark));
  if (NoDNS) {
    line(iface, "DNS", "off");
  } else if (!DNS.empty()) {
    line(iface, "DNS", base::Join(DNS, ", "));
  }

  std::string out;
  // Collecting the lines first lets the [Interface] header be left out when there are none.
  if (!iface.empty()) out = "[Interface]\n" + iface + "\n";
  out += "[Server]\n";
  line(out, "URL", URL);
  line(out, "Client", Client);
  if (!Password.empty()) line(out, "Password", Password);
  if (!Transport.IsAuto()) line(out, "Transport", Transport.Text());
  for (const std::string& f : CAFiles) line(out, "CA", f);
  for (const auto& der : CAData) line(out, "CAData", base::Base64Encode(der));
  if (!AllowedRoutes.empty()) line(out, "AllowedRoutes", base::Join(AllowedRoutes, ", "));
  if (NoServerRoutes) line(out, "ServerRoutes", "off");
  return out;
}

}  // namespace conf
