// Sealing with the data-protection API: the blob is bound to the account
// that seals it (the service's) on this machine, with a fixed entropy and
// the description "vesperlin"; no prompt is ever shown. The system's output
// buffers are copied into memory the store owns and released on every way
// out, the plain text wiped first.
#include <windows.h>
// After windows.h:
#include <dpapi.h>

#include <string>

#include "base/oserror.h"
#include "confstore/sealer.h"
#include "confstore/sealer_windows.h"

namespace confstore {

namespace {

DATA_BLOB blob(std::string_view data) {
  DATA_BLOB b{};
  if (!data.empty()) {
    b.cbData = static_cast<DWORD>(data.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  }
  return b;
}

// Copies the system's output and releases it (wiped first when it holds a secret).
std::string take(DATA_BLOB& out, bool secret) {
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData) {
    if (secret) ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
  }
  out = DATA_BLOB{};
  return copy;
}

class dataProtectionSealer final : public Sealer {
 public:
  explicit dataProtectionSealer(std::string_view entropy) : entropy_(entropy) {}

  base::Result<std::string> Seal(std::string_view plain) const override {
    DATA_BLOB in = blob(plain);
    DATA_BLOB entropy = blob(entropy_);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"vesperlin", &entropy, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return base::Fail(base::LastError("CryptProtectData"));
    }
    return take(out, false);
  }

  base::Result<std::string> Unseal(std::string_view sealed) const override {
    if (sealed.empty()) return base::Fail(ErrEmptyFile);
    DATA_BLOB in = blob(sealed);
    DATA_BLOB entropy = blob(entropy_);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      return base::Fail(base::LastError("CryptUnprotectData"));
    }
    return take(out, true);
  }

 private:
  std::string entropy_;
};

}  // namespace

std::shared_ptr<const Sealer> DataProtectionSealer(std::string_view entropy) {
  return std::make_shared<dataProtectionSealer>(entropy);
}

std::shared_ptr<const Sealer> PlatformSealer(const std::string&) {
  return DataProtectionSealer();
}

}  // namespace confstore
