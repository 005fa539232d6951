// Tunnel files: the [Interface] and [Server] sections that describe one
// tunnel, their parser with line-numbered errors, validation, canonical
// printing, tunnel names and the TLS settings built from the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "endpoint/transport.h"
#include "netip/netip.h"
#include "slog/slog.h"
#include "tls/config.h"

namespace conf {

inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr int kMaxLines = 1000;
// The largest CA file read; far above any real bundle of roots.
inline constexpr std::size_t kMaxCAFileBytes = 1048576;

struct Config {
  std::string Name;  // never read from the text; set from the file or store name
  int MTU = 0;       // 0: not set
  int Queues = 0;    // 0: not set
  std::string BindInterface;
  bool NoDNS = false;
  std::vector<netip::Addr> DNS;
  std::uint32_t Mark = 0;
  std::string URL;
  std::string Client;
  std::string Password;
  endpoint::Transport Transport;
  std::vector<std::string> CAFiles;
  std::vector<std::vector<std::uint8_t>> CAData;
  std::vector<netip::Prefix> AllowedRoutes;
  bool NoServerRoutes = false;

  // The first problem with the record, in a fixed order.
  base::Result<void> Validate() const;
  // The canonical text form; Parse(Text()) gives back the record but its Name.
  std::string Text() const;
  // A copy sharing no storage with this record.
  Config Clone() const { return *this; }
  // The TLS settings for reaching the server: the system's roots plus the
  // listed ones. CA files are refused unless allowFiles is set.
  base::Result<tls::Config> TLSConfig(bool allowFiles) const;
  // The record in logs: name, url, client, password_set and transport. The
  // password itself and the other fields are never logged.
  slog::Value LogValue() const;

  bool operator==(const Config&) const = default;
};

// A parse error at a line; line 0 concerns the whole text. Errors from Parse
// carry it as their detail (Error::As<lineError>).
struct lineError {
  int line = 0;
  std::string msg;

  // "LINE: MSG", or " MSG" for line 0, so that "SOURCE:" can stand in front.
  std::string String() const;
};

base::Result<Config> Parse(std::string_view text);

// 1 to 15 of a-z A-Z 0-9 _ = + . -, and neither "." nor "..".
bool ValidName(std::string_view name);

// The tunnel name a file path gives: its last element without the extension.
base::Result<std::string> NameFromPath(std::string_view path);

// Reads and parses a tunnel file; the record's Name comes from the path.
base::Result<Config> Load(const std::string& path);

}  // namespace conf
