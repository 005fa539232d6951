// Sealing of stored tunnel files: the store keeps tunnel files only in sealed
// form, readable by this service on this machine and by nothing else.
//
// On Linux the platform sealer encrypts with AES-256-GCM under a random key
// kept in a root-only file beside the configuration directory (DIR.key,
// mode 0600, created on first use); the key never leaves that file except
// into the cipher. A sealed file copied elsewhere meets another key and does
// not open; a damaged one fails its authentication.
//
// On Windows the data-protection API seals for the service's account on this
// machine (the description "vesperlin", the entropy below, no prompt).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace confstore {

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Result<std::string> Seal(std::string_view plain) const = 0;
  // Only called with a non-empty input.
  virtual base::Result<std::string> Unseal(std::string_view sealed) const = 0;
};

// Bound into every sealed file (authenticated data here, the data-protection
// API's entropy on Windows): the same text seals and unseals, in every build
// that must read files sealed by another.
inline constexpr std::string_view kSealEntropy = "vesperlin-tunnel-seal-1";
static_assert(kSealEntropy.size() == 23);

// "empty file": a sealed file with no content.
extern const base::Error ErrEmptyFile;

using SealingKey = std::array<std::uint8_t, 32>;

// AES-256-GCM under a fixed key: the envelope is a 4-byte format tag, a
// 12-byte random nonce, the ciphertext and the 16-byte tag, authenticated
// together with a fixed text of this program.
std::shared_ptr<const Sealer> KeySealer(const SealingKey& key);

// This platform's sealer for a configuration directory.
std::shared_ptr<const Sealer> PlatformSealer(const std::string& dir);

}  // namespace confstore
