// Bringing the user's files into tunnel configurations. The service cannot
// read the user's files, so a tunnel file that names CA certificate files is
// imported with those certificates written into it (CAData); the edit dialog
// checks typed configuration text here and adds certificates to it.
//
// Everything but reading files is pure; nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conf/conf.h"

namespace importer {

using DER = std::vector<std::uint8_t>;

// The largest CA certificate file read: 1 MiB.
inline constexpr std::uintmax_t kMaxCAFile = 1 << 20;

// Loads a tunnel file (its name from the path; the loader's errors as they
// are) with its CA files inlined; an inlining failure is "PATH: ...".
base::Result<conf::Config> File(const std::string& path);

// Reads each CA file of the configuration, in order, appends its
// certificates to CAData and empties the CA file list.
base::Result<void> Inline(conf::Config& c);

// The certificates of a CA file. Anything but a regular file of at most
// kMaxCAFile bytes is T "CA {file}: not a certificate file"; a file that
// holds no certificate fails with "CA PATH: ...".
base::Result<std::vector<DER>> ReadCAFile(const std::string& path);

// The certificates of PEM text (every "CERTIFICATE" block, in order; other
// blocks are skipped), or of one DER certificate when there is no such block.
// A certificate that does not parse fails the whole call; nothing found is
// T "no certificates".
base::Result<std::vector<DER>> ParseCerts(std::string_view data);

// Parses configuration text for the edit dialog: errors read "line N: ..."
// or the bare message, and CA files are refused, since the service cannot
// read them.
base::Result<conf::Config> Check(std::string_view text);

// The text, checked, with the certificates added to its CAData and printed
// again.
base::Result<std::string> AddCA(std::string_view text, const std::vector<DER>& certs);

}  // namespace importer
