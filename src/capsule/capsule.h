// Capsules on an HTTP request stream: Capsule Type (variable-length integer),
// Capsule Length (variable-length integer), Capsule Value. IP packets travel
// in DATAGRAM capsules with Context ID 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/bufreader.h"

namespace capsule {

// "capsule: too large": a capsule value above kMaxValue bytes.
extern const base::Error kTooLarge;
// "capsule: malformed": a configuration capsule that does not parse.
extern const base::Error kMalformed;

inline constexpr std::uint64_t kDatagram = 0x00;
inline constexpr std::uint64_t kAddressAssign = 0x01;
inline constexpr std::uint64_t kAddressRequest = 0x02;
inline constexpr std::uint64_t kRouteAdvertisement = 0x03;
inline constexpr std::uint64_t kDNSAssign = 0x1ACE79EC;

// The longest capsule value accepted: a full-size IP packet with room to spare.
inline constexpr std::size_t kMaxValue = 65600;

// The read buffer of a stream of capsules: one receive takes in as many
// capsules as the stream has ready, dozens of full-size packets.
inline constexpr std::size_t kReadBuffer = 65536;

struct Capsule {
  std::uint64_t type;
  std::span<const std::uint8_t> value;  // lives in the caller's buffer
};

// Reads one capsule. The value is read into buf when buf.size() suffices;
// otherwise buf is replaced by a buffer of exactly the value's length, which
// the caller keeps for the next call. The value stays valid until buf changes.
//
// The stream ending before a capsule gives kEOF; ending inside one gives
// net::kUnexpectedEOF. A length above kMaxValue fails with kTooLarge.
base::Result<Capsule> Read(net::BufReader& r, std::vector<std::uint8_t>& buf);

// Whether `buffered`, bytes a reader holds ahead of the next capsule, begins
// with a whole DATAGRAM capsule carrying an IP packet (Context ID 0): reading
// it then returns a packet without waiting for the stream.
bool PacketBuffered(std::span<const std::uint8_t> buffered);

// Appends a capsule of the given type and value.
void AppendCapsule(std::vector<std::uint8_t>& out, std::uint64_t type,
                   std::span<const std::uint8_t> value);

// Appends a DATAGRAM capsule carrying `packet` with Context ID 0.
void AppendDatagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet);

}  // namespace capsule
