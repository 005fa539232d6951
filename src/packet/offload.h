// Segmentation offload for a TUN device that moves many packets per call:
// the virtio header the device puts in front of each packet, the segmenter
// that cuts a TCP or UDP super-packet read from the device into IP packets
// of at most the device's MTU, and the coalescer that joins consecutive
// TCP segments of one flow into one super-packet to write.
//
// Both work on caller-owned buffers and never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace packet {

// The virtio network header (10 bytes, little-endian) of a device opened
// with IFF_VNET_HDR.
struct VirtioHeader {
  static constexpr std::size_t kSize = 10;
  // Flags.
  static constexpr std::uint8_t kNeedsCsum = 1;  // checksum from CsumStart is partial
  static constexpr std::uint8_t kDataValid = 2;
  // GSO types; kGSOECN may be or-ed into the others.
  static constexpr std::uint8_t kGSONone = 0;
  static constexpr std::uint8_t kGSOTCPv4 = 1;
  static constexpr std::uint8_t kGSOUDP = 3;  // IP fragmentation offload: never accepted
  static constexpr std::uint8_t kGSOTCPv6 = 4;
  static constexpr std::uint8_t kGSOUDPL4 = 5;
  static constexpr std::uint8_t kGSOECN = 0x80;

  std::uint8_t Flags = 0;
  std::uint8_t GSOType = kGSONone;
  std::uint16_t HdrLen = 0;
  std::uint16_t GSOSize = 0;
  std::uint16_t CsumStart = 0;
  std::uint16_t CsumOffset = 0;

  static VirtioHeader Parse(std::span<const std::uint8_t, kSize> b);
  void Put(std::span<std::uint8_t, kSize> b) const;
};

// Cuts one packet read behind a virtio header into IP packets of at most
// `mtu` bytes, handed out one at a time. A packet without GSO is handed out
// whole (its partial checksum completed); a TCP super-packet (IPv4 or IPv6)
// becomes segments of GSOSize payload bytes with their own lengths, IPv4
// IDs, sequence numbers and checksums, FIN and PSH only on the last and CWR
// only on the first; a UDP one (GSO type UDP_L4) becomes datagrams of
// GSOSize payload bytes. IPv6 extension headers and IPv4 fragments are not
// segmented.
class Segmenter {
 public:
  // Why Load refused a packet.
  enum class Status { kOK, kMalformed, kTooBig, kUnsupported };

  // Takes `pkt` (the bytes after the header), which must stay valid and
  // unchanged until the last segment was taken; a partial checksum of a
  // packet without GSO is completed in place. On any status but kOK nothing
  // is pending.
  Status Load(const VirtioHeader& h, std::span<std::uint8_t> pkt, std::size_t mtu);
  // Whether a segment is waiting.
  bool Pending() const { return next_ < count_; }
  // Writes the next segment into out (cut to its size) and returns the bytes
  // written; 0 when nothing is pending.
  std::size_t Next(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> pkt_;
  std::size_t ipLen_ = 0, hdrLen_ = 0, seg_ = 0;
  std::size_t count_ = 0, next_ = 0;
  std::uint8_t proto_ = 0;
  bool v4_ = false, whole_ = false;
};

// Joins consecutive in-order TCP segments of one flow (same addresses,
// ports, acknowledgement, window, flags and options; every segment but the
// last exactly as long as the first, PSH only on the last) into one
// super-packet with its virtio header, so that the device takes them in one
// write. Anything else is passed through alone behind a header without GSO.
class Coalescer {
 public:
  // The buffer: room for the virtio header and the largest IP packet.
  static constexpr std::size_t kBufferSize = VirtioHeader::kSize + 65535;

  // Adds one packet; returns false when it does not continue the pending
  // super-packet (flush first, then add it again) and true when it was
  // taken. A packet that can never be joined is taken alone, after which
  // nothing more joins it; an empty one, or one over 65535 bytes, is
  // dropped (and reported taken).
  bool Add(std::span<const std::uint8_t> pkt);
  // Whether a packet is pending.
  bool Pending() const { return len_ > 0; }
  // The pending super-packet with its virtio header in front, ready to
  // write, and empties the coalescer; empty when nothing is pending. Valid
  // until the next Add.
  std::span<const std::uint8_t> Flush();
  // How many packets the pending super-packet holds.
  std::size_t Count() const { return count_; }

 private:
  static bool joinable(std::span<const std::uint8_t> pkt, std::size_t& ipLen, std::size_t& hdrLen,
                       bool& v4);
  bool joins(std::span<const std::uint8_t> pkt) const;

  std::array<std::uint8_t, kBufferSize> buf_{};
  std::size_t len_ = 0;  // IP bytes after the header
  std::size_t count_ = 0, ipLen_ = 0, hdrLen_ = 0, seg_ = 0;
  std::uint32_t nextSeq_ = 0;  // the sequence number that continues the run
  bool v4_ = false, tcp_ = false, closed_ = false;
};

}  // namespace packet
