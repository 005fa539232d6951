// QUIC connections over ngtcp2. Each endpoint (a client connection, or a
// listener with its connections) runs an event loop on one thread that owns
// the UDP socket and every ngtcp2 call; the methods here are safe from any
// thread and hand their work to that loop.
//
// What arrives is delivered to a Handler on the loop thread, so protocol code
// above can parse control data without a thread per stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "tls/config.h"

namespace quic {

struct Config {
  // Client: server name, roots, ALPN and the resumption cache. Server:
  // certificate, ALPN and ticket key.
  tls::Config TLS;
  // The size of every UDP payload sent, the first packet included.
  std::size_t PacketSize = 1350;
  // A PING after this long without sending anything; zero for none.
  std::chrono::milliseconds KeepAlive{10000};
  // The connection ends after this long without a packet from the peer.
  std::chrono::milliseconds IdleTimeout{30000};
  // DATAGRAM frames (RFC 9221) accepted and sent.
  bool EnableDatagrams = true;
  // Streams the peer may open.
  std::uint64_t MaxIncomingBidiStreams = 0;
  std::uint64_t MaxIncomingUniStreams = 16;
  // Flow-control windows for data received.
  std::uint64_t StreamWindow = 256 * 1024;
  std::uint64_t ConnectionWindow = 1024 * 1024;
};

// "quic: idle timeout": nothing arrived from the peer for the idle timeout.
extern const base::Error kIdleTimeout;
// "quic: handshake timeout".
extern const base::Error kHandshakeTimeout;
// "quic: the server is unreachable": the network reported the server's port
// or host unreachable several times in a row, with nothing from the server
// in between. The error wraps the system's report.
extern const base::Error kUnreachable;

// The detail of the error that ends a connection closed with an error code
// (by the peer when Remote is set).
struct CloseError {
  bool Application = false;  // an application error code, else a transport one
  std::uint64_t Code = 0;
  std::string Reason;
  bool Remote = false;
};

// The detail of the error of SendDatagram for a datagram that does not fit
// into one packet: the largest that does.
struct DatagramTooLarge {
  std::size_t Max = 0;
};

// Events of one connection, called on its loop thread one at a time. They
// must not block; calls back into the connection are fine.
class Handler {
 public:
  virtual ~Handler() = default;
  // Data of a stream in order; `fin` marks its end. The flow-control window
  // reopens only as the handler reports data as consumed (Conn::Consume).
  virtual void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  // The peer reset its side of the stream: no more data will come.
  virtual void OnStreamReset(std::int64_t id, std::uint64_t code) = 0;
  // The peer asked this side to stop sending on the stream.
  virtual void OnStopSending(std::int64_t id, std::uint64_t code) { (void)id, (void)code; }
  virtual void OnDatagram(std::span<const std::uint8_t> data) = 0;
  // The connection ended; err is why. Called once, last.
  virtual void OnClosed(const base::Error& err) = 0;
};

// One QUIC connection as the protocols above see it: its streams, its
// datagrams, the handler of its events and its end. Dial and
// Listener::Accept make connections over UDP sockets; tests and fuzz targets
// implement it to play the peer without a network.
class Conn {
 public:
  // Closes the connection (error code 0) unless that happened.
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts delivering events to h. Events from before are kept and delivered
  // first (datagrams excepted: those are dropped until a handler is set). h
  // must stay valid until SetHandler(nullptr) returned. Not to be called
  // from a handler.
  virtual void SetHandler(Handler* h) = 0;

  virtual base::Result<std::int64_t> OpenBidiStream() = 0;
  virtual base::Result<std::int64_t> OpenUniStream() = 0;
  // Queues data (copied) for the stream; `fin` ends the stream after it.
  virtual base::Result<void> Write(std::int64_t id, std::span<const std::uint8_t> data,
                                   bool fin = false) = 0;
  // Resets both directions of the stream with the code.
  virtual void ResetStream(std::int64_t id, std::uint64_t code) = 0;
  // Reports n bytes of the stream's data as consumed, reopening the window.
  virtual void Consume(std::int64_t id, std::size_t n) = 0;

  // Sends one datagram (copied). Waits while many are queued (on the loop
  // thread, in a handler, it drops the datagram instead). A datagram that
  // cannot fit into one packet fails with a DatagramTooLarge detail.
  virtual base::Result<void> SendDatagram(std::span<const std::uint8_t> data) = 0;
  // The largest datagram that fits into one packet; 0 when the peer takes none.
  virtual std::size_t MaxDatagramSize() const = 0;

  // Closes the connection with an application error code and reason (sent to
  // the peer) and waits until its loop let go of it; from a handler it returns
  // at once and the connection ends after the handler. Later calls do nothing.
  virtual void Close(std::uint64_t code = 0, std::string_view reason = {}) = 0;

  // Closed once the connection has ended; Err() then tells why (net::kClosed
  // after Close).
  virtual const base::Signal& Done() const = 0;
  virtual std::optional<base::Error> Err() const = 0;

  // After the handshake: the agreed ALPN protocol, whether the TLS session
  // was resumed, and what the peer allows.
  virtual const std::string& ALPN() const = 0;
  virtual bool Resumed() const = 0;
  virtual std::uint64_t PeerMaxDatagramFrameSize() const = 0;
  virtual const netip::AddrPort& RemoteAddr() const = 0;

 protected:
  Conn() = default;
};

// Connects to `server` from a fresh UDP socket on port 0 of any local address
// ("udp4" for IPv4 and IPv4-mapped servers, "udp6" otherwise), with `control`
// applied to the socket first. Returns once the handshake is complete; ends
// with the context's error when it ends first. Errors read
// "quic: dial NETWORK ADDRESS: cause".
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const netip::AddrPort& server,
                                         const Config& config, const net::ControlFunc& control);

// A server endpoint: one UDP socket, any number of connections.
class endpoint;

class Listener {
 public:
  // Listens on `at` (port 0 picks a free port).
  static base::Result<std::unique_ptr<Listener>> Listen(const netip::AddrPort& at,
                                                        const Config& config);
  ~Listener();  // Close()

  // The next connection whose handshake is complete; net::kClosed after Close.
  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx);
  // Stops the endpoint: connections not yet accepted are closed, accepted
  // ones end with net::kClosed.
  void Close();
  const netip::AddrPort& Addr() const { return addr_; }

 private:
  Listener(std::shared_ptr<endpoint> ep, netip::AddrPort addr)
      : ep_(std::move(ep)), addr_(std::move(addr)) {}
  std::shared_ptr<endpoint> ep_;
  netip::AddrPort addr_;
};

}  // namespace quic
