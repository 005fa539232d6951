/*
 * Loads or checks tunnel configurations and puts CA certificates into them as DER bytes. For a
 * file on disk, File hands the loaded configuration to Inline, which reads each named file through
 * ReadCAFile and ParseCerts. For typed text, AddCA goes through Check, which refuses CA file
 * names, so that path reads no certificate file.
 */
#include "importer/importer.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/fmt.h"
#include "conf/x509.h"
#include "i18n/i18n.h"
#include "tls/pem.h"

namespace importer {

base::Result<conf::Config> File(const std::string& path) {
  auto c = conf::Load(path);
  if (!c) return base::Fail(c.error());
  if (auto ok = Inline(*c); !ok) return base::Fail(base::Errorf("%s: %w", path, ok.error()));
  return c;
}

// On a failure the certificates of earlier files are already in CAData and the file list is still
// full, so the caller must drop the configuration, as File does.
base::Result<void> Inline(conf::Config& c) {
  for (const std::string& path : c.CAFiles) {
    auto certs = ReadCAFile(path);
    if (!certs) return base::Fail(certs.error());
    for (DER& der : *certs) c.CAData.push_back(std::move(der));
  }
  c.CAFiles.clear();
  return base::Ok();
}

base::Result<std::vector<DER>> ReadCAFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Links are followed, so one to a regular file passes; a directory or pipe is refused before any
  // read.
  bool regular = !ec && std::filesystem::is_regular_file(st);
  std::uintmax_t size = regular ? std::filesystem::file_size(path, ec) : 0;
  if (!regular || ec || size > kMaxCAFile) {
    return base::Fail(base::Error(i18n::T("CA {file}: not a certificate file", {{"file", path}})));
  }
  // The file may have grown since; anything beyond the limit is not read.
  auto data = base::ReadFile(path, kMaxCAFile + 1);
  if (!data) return base::Fail(data.error());
  // One byte over the limit was asked for: a file of 1048576 bytes passes, a longer one shows as
  // 1048577 and is refused.
  if (data->size() > kMaxCAFile) {
    return base::Fail(base::Error(i18n::T("CA {file}: not a certificate file", {{"file", path}})));
  }
  auto certs = ParseCerts(*data);
  if (!certs) return base::Fail(base::Errorf("CA %s: %w", path, certs.error()));
  return certs;
}

base::Result<std::vector<DER>> ParseCerts(std::string_view data) {
  std::vector<DER> out;
  for (tls::PEMBlock& b : tls::PEMBlocks(data)) {
    if (b.Type != "CERTIFICATE") continue;
    if (b.Err) return base::Fail(*b.Err);
    if (auto ok = conf::checkCertificateDER(b.Bytes); !ok) return base::Fail(ok.error());
    out.push_back(std::move(b.Bytes));
  }
  if (!out.empty()) return out;
  DER whole(data.begin(), data.end());
  // A failed parse here ends as "no certificates"; its own error is dropped.
  if (!whole.empty() && conf::checkCertificateDER(whole)) return std::vector<DER>{std::move(whole)};
  return base::Fail(base::Error(i18n::T("no certificates")));
}

base::Result<conf::Config> Check(std::string_view text) {
  auto c = conf::Parse(text);
  if (!c) {
    // The parser writes "LINE: MSG", or " MSG" for the whole text.
    const std::string& m = c.error().Message();
    std::string shown = !m.empty() && m[0] >= '0' && m[0] <= '9' ? "line " + m : m.substr(1);
    return base::Fail(base::Error::Wrapping(std::move(shown), {c.error()}));
  }
  if (!c->CAFiles.empty()) {
    return base::Fail(
        base::Error(i18n::T("CA files cannot be used here; add the certificate instead (CAData)")));
  }
  return c;
}

base::Result<std::string> AddCA(std::string_view text, const std::vector<DER>& certs) {
  auto c = Check(text);
  if (!c) return base::Fail(c.error());
  c->CAData.insert(c->CAData.end(), certs.begin(), certs.end());
  return c->Text();
}

}  // namespace importer
