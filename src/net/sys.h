// The operating system's socket calls, one small function each, so that the
// deadline and close logic above them is written once. Every socket made here
// is non-blocking and not inherited by child processes. Errors carry the
// system's text and an OSError detail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "net/socket.h"
#include "netip/netip.h"

namespace net::sys {

// A stream (TCP) or datagram (UDP) socket of the family of `family`.
base::Result<RawSocket> OpenSocket(const netip::Addr& family, bool stream);
void CloseSocket(RawSocket s);
// An ICMP (IPv4) or ICMPv6 socket of the family of `family`: a raw socket,
// or with `raw` false an unprivileged ping socket where the system has them
// (reads carry no IP header; the system owns the echo identifier).
base::Result<RawSocket> OpenICMPSocket(const netip::Addr& family, bool raw);
// Ends the sending side of a connected stream socket.
base::Result<void> ShutdownWrite(RawSocket s);

// Starts connecting: true when connected at once, false when in progress
// (wait until writable, then ConnectResult).
base::Result<bool> StartConnect(RawSocket s, const netip::AddrPort& to);
base::Result<void> ConnectResult(RawSocket s);

base::Result<void> Bind(RawSocket s, const netip::AddrPort& at);
// Whether `e` is the system's "address already in use" (from Bind).
bool AddressInUse(const base::Error& e);
base::Result<void> Listen(RawSocket s);
// A connected socket, or nullopt when none is waiting.
base::Result<std::optional<RawSocket>> Accept(RawSocket s);

// Bytes moved, or nullopt when the call would block. A read of 0 bytes into
// a non-empty buffer is the end of the stream.
base::Result<std::optional<std::size_t>> Recv(RawSocket s, std::span<std::uint8_t> buf);
base::Result<std::optional<std::size_t>> Send(RawSocket s, std::span<const std::uint8_t> buf);
// Whether `e`, from Recv or Send on a connected datagram socket, is the
// network's report (ICMP) that the peer's port or host cannot be reached.
bool Unreachable(const base::Error& e);

// Datagrams on a socket that is not connected: the sender comes with each
// datagram received, the receiver goes with each one sent.
struct Datagram {
  std::size_t size;
  netip::AddrPort from;
};
base::Result<std::optional<Datagram>> RecvFrom(RawSocket s, std::span<std::uint8_t> buf);
base::Result<std::optional<std::size_t>> SendTo(RawSocket s, std::span<const std::uint8_t> buf,
                                                const netip::AddrPort& to);

// Many datagrams per call, where the system has such calls (sendmmsg and
// recvmmsg on Linux; elsewhere, or where the kernel refuses them, one call
// per datagram, found out once).
inline constexpr std::size_t kMaxBatch = 64;
struct OutDatagram {
  std::span<const std::uint8_t> data;
  netip::AddrPort to;  // ignored on a connected socket
};
// Sends up to kMaxBatch datagrams in order; returns how many the socket took
// (0: the first would block). Fails only when the first one fails; the ones
// after a failure are not sent.
base::Result<std::size_t> SendBatch(RawSocket s, std::span<const OutDatagram> msgs, bool connected);
struct InDatagram {
  std::span<std::uint8_t> buf;  // filled in by the caller
  std::size_t size = 0;
  netip::AddrPort from;
  bool truncated = false;  // longer than buf: the rest is lost
};
// Receives up to kMaxBatch waiting datagrams into msgs; returns how many (0:
// none is waiting). Fails only when the first receive fails.
base::Result<std::size_t> RecvBatch(RawSocket s, std::span<InDatagram> msgs);
// Asks for send and receive buffers of `bytes` each: beyond the system's
// limit where the process may (Linux: CAP_NET_ADMIN), else up to that
// limit. Returns whether the limit could be passed.
bool SetBuffers(RawSocket s, int bytes);

base::Result<netip::AddrPort> LocalAddr(RawSocket s);
base::Result<netip::AddrPort> PeerAddr(RawSocket s);

base::Result<void> SetNoDelay(RawSocket s);
// Any socket option, its value given as raw bytes (socket control functions
// use it for options of their own platform).
base::Result<void> SetSockOpt(RawSocket s, int level, int option,
                              std::span<const std::uint8_t> value);
base::Result<void> SetReuseAddr(RawSocket s);
base::Result<void> SetKeepAlive(RawSocket s, std::chrono::seconds idle,
                                std::chrono::seconds interval, int count);

// A wake-up handle that Wait can watch beside a socket: Signal makes it
// ready until Wait drains it.
base::Result<RawSocket> OpenWaker();
void SignalWaker(RawSocket w);
void CloseWaker(RawSocket w);

// Waits until `s` is readable (or writable), `waker` is signalled, or
// `timeout` passes (negative: no limit). Drains the waker when it fired.
// Linux waits to the microsecond, for a sender that paces its packets;
// Windows to the millisecond, rounded up.
base::Result<void> Wait(RawSocket s, bool writable, RawSocket waker,
                        std::chrono::microseconds timeout);

}  // namespace net::sys
