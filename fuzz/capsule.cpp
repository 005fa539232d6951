// Capsule parsers and the capsule reader on arbitrary bytes, with the check
// whether a packet is buffered (never a false yes). The first byte picks
// the target; what a parser accepts must survive an encode/parse round
// trip unchanged.
#include "capsule/capsule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bytes_conn.h"
#include "capsule/records.h"
#include "net/bufreader.h"
#include "varint/varint.h"

namespace {

// The value of the one capsule that an encoder appended.
std::span<const std::uint8_t> valueOf(const std::vector<std::uint8_t>& b) {
  auto type = varint::Decode(b);
  auto len = varint::Decode(std::span(b).subspan(type->length));
  return std::span(b).subspan(type->length + len->length);
}

template <class Parse, class Append>
void roundTrip(std::span<const std::uint8_t> value, Parse parse, Append append) {
  auto first = parse(value);
  if (!first) {
    if (!first.error().Is(capsule::kMalformed)) std::abort();
    return;
  }
  std::vector<std::uint8_t> encoded;
  append(encoded, *first);
  auto second = parse(valueOf(encoded));
  if (!second || *second != *first) std::abort();
}

void readAll(std::span<const std::uint8_t> in) {
  if (in.empty()) return;
  fuzzing::BytesConn conn(in.subspan(1), 1 + in[0] % 64);
  net::BufReader r(conn, 64);
  std::vector<std::uint8_t> buf(16);
  for (;;) {
    // A packet said to be buffered is read without reading the stream.
    const bool buffered = capsule::PacketBuffered(r.Peek());
    const std::size_t reads = conn.Reads();
    auto c = capsule::Read(r, buf);
    if (buffered && (!c || conn.Reads() != reads || c->type != capsule::kDatagram ||
                     c->value.empty() || c->value[0] != 0)) {
      std::abort();
    }
    if (!c) {
      const base::Error& e = c.error();
      if (!e.SameAs(net::kEOF) && !e.SameAs(net::kUnexpectedEOF) && !e.Is(capsule::kTooLarge)) {
        std::abort();
      }
      return;
    }
    if (c->value.size() > capsule::kMaxValue) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      roundTrip(in, capsule::ParseAddressAssign,
                [](auto& out, const auto& v) { capsule::AppendAddressAssign(out, v); });
      break;
    case 1:
      roundTrip(in, capsule::ParseRouteAdvertisement,
                [](auto& out, const auto& v) { capsule::AppendRouteAdvertisement(out, v); });
      break;
    case 2:
      roundTrip(in, capsule::ParseDNSAssign,
                [](auto& out, const auto& v) { capsule::AppendDNSAssign(out, v); });
      break;
    case 3:
      readAll(in);
      break;
  }
  return 0;
}
