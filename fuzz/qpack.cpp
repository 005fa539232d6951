// QPACK on arbitrary bytes: a field section (the payload of a HEADERS frame)
// and the peer's encoder and decoder streams. Whatever the decoder takes and
// the field checks accept must encode and decode back to the same fields.
#include "http3/qpack.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      http3::Decoder dec;
      (void)dec.ReadEncoderStream(in);
      return 0;
    }
    case 1: {
      http3::Encoder enc;
      (void)enc.ReadDecoderStream(in);
      return 0;
    }
    default:
      break;
  }
  http3::Decoder dec;
  auto fields = dec.Decode(0, in);
  if (!fields) return 0;
  (void)http3::Status(*fields);
  if (http3::CheckFields(*fields)) return 0;
  http3::Encoder enc;
  std::vector<std::uint8_t> section;
  if (!enc.Encode(0, *fields, section)) std::abort();
  http3::Decoder again;
  auto back = again.Decode(0, section);
  if (!back || back->size() != fields->size()) std::abort();
  for (std::size_t i = 0; i < back->size(); ++i) {
    if ((*back)[i].name != (*fields)[i].name || (*back)[i].value != (*fields)[i].value) {
      std::abort();
    }
  }
  return 0;
}
