/*
 * Reads capsules from a buffered stream and appends them to byte vectors. Reading reuses the
 * caller's buffer, so a returned value is overwritten by the next Read into it.
 */
#include "capsule/capsule.h"

#include "base/fmt.h"
#include "varint/varint.h"

namespace capsule {

const base::Error kTooLarge("capsule: too large");
const base::Error kMalformed("capsule: malformed");

base::Result<Capsule> Read(net::BufReader& r, std::vector<std::uint8_t>& buf) {
  auto type = varint::Read(r);
  if (!type) return base::Fail(type.error());
  auto length = varint::Read(r);
  if (!length) {
    const base::Error& e = length.error();
    // The type has been read already, so an end of stream here falls inside a capsule.
    return base::Fail(e.SameAs(net::kEOF) ? net::kUnexpectedEOF : e);
  }
  // Tested before the buffer grows, so the stream cannot ask for an arbitrary allocation.
  if (*length > kMaxValue) {
    return base::Fail(base::Errorf("%w: type %#x, %d bytes", kTooLarge, *type, *length));
  }
  // Swapping in a new vector avoids copying old bytes, as resize could. A larger buffer is kept,
  // so buf may be longer than the value.
  if (buf.size() < *length) std::vector<std::uint8_t>(*length).swap(buf);
  std::span<std::uint8_t> value(buf.data(), *length);
  if (auto full = r.ReadFull(value); !full) {
    const base::Error& e = full.error();
    return base::Fail(e.SameAs(net::kEOF) ? net::kUnexpectedEOF : e);
  }
  return Capsule{*type, value};
}

bool PacketBuffered(std::span<const std::uint8_t> buffered) {
  auto type = varint::Decode(buffered);
  if (!type || type->value != kDatagram) return false;
  auto length = varint::Decode(buffered.subspan(type->length));
  if (!length || length->value == 0 || length->value > kMaxValue) return false;
  // Both prefixes were decoded from buffered, so the subtraction below cannot wrap; the nonzero
  // length makes buffered[at] exist once the size test passes.
  const std::size_t at = type->length + length->length;
  // Context ID 0 is the single byte 0.
  return buffered.size() - at >= length->value && buffered[at] == 0;
}

void AppendCapsule(std::vector<std::uint8_t>& out, std::uint64_t type,
                   std::span<const std::uint8_t> value) {
  varint::Append(out, type);
  varint::Append(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void AppendDatagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet) {
  varint::Append(out, kDatagram);
  // The length includes the context ID byte: a 1500-byte packet gives 1501.
  varint::Append(out, packet.size() + 1);
  out.push_back(0);  // Context ID 0: an IP packet
  out.insert(out.end(), packet.begin(), packet.end());
}

}  // namespace capsule
