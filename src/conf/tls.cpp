#include "base/file.h"
#include "base/fmt.h"
#include "conf/conf.h"

namespace conf {

base::Result<tls::Config> Config::TLSConfig(bool allowFiles) const {
  if (CAFiles.empty() && CAData.empty()) return tls::Config{};
  if (!CAFiles.empty() && !allowFiles) {
    return base::Fail(base::Error("CA files are not allowed here; use CAData"));
  }
  auto creds = tls::Credentials::New();
  if (!creds) return base::Fail(creds.error());
  // An unreadable system store leaves only the listed roots.
  (void)(*creds)->AddSystemRoots();
  for (const std::string& path : CAFiles) {
    // One byte more than allowed, so that an oversized file is reported as such.
    auto pem = base::ReadFile(path, kMaxCAFileBytes + 1);
    if (!pem) return base::Fail(base::Errorf("CA: %w", pem.error()));
    if (pem->size() > kMaxCAFileBytes) {
      return base::Fail(base::Errorf("CA %s: larger than %d bytes", path, kMaxCAFileBytes));
    }
    auto added = (*creds)->AddRootsPEM(*pem);
    if (!added || *added == 0) return base::Fail(base::Errorf("CA %s: no PEM certificates", path));
  }
  for (const auto& der : CAData) {
    if (auto ok = (*creds)->AddRootDER(der); !ok) {
      return base::Fail(base::Errorf("CAData: %w", ok.error()));
    }
  }
  tls::Config out;
  out.Creds = std::move(*creds);
  return out;
}

}  // namespace conf
