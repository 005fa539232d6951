// A small HTTP/3 layer (RFC 9114) over a QUIC connection, enough for
// extended CONNECT (RFC 9220) with HTTP datagrams (RFC 9297): the control
// streams with SETTINGS and GOAWAY, the QPACK streams, request streams whose
// body is a byte stream, and datagrams routed by quarter stream ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http3/frame.h"
#include "http3/qpack.h"
#include "net/conn.h"
#include "quic/conn.h"

namespace http3 {

struct core;
struct streamState;
class Conn;

// One request stream. The body (the payloads of DATA frames) reads and
// writes as a byte stream through the net::Conn face, with read deadlines.
class Stream final : public net::Conn {
 public:
  ~Stream() override;

  std::int64_t ID() const;

  // Client: the final response header fields (interim 1xx responses are
  // skipped). Server: the request's fields. Waits for them until the context
  // ends or the stream fails.
  base::Result<std::vector<HeaderField>> Headers(const base::Context& ctx);
  // Server: sends the response header fields; `fin` ends the stream after them.
  base::Result<void> WriteHeaders(std::span<const HeaderField> fields, bool fin = false);

  // Body bytes; kEOF after the peer ended the stream cleanly.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Sends buf as one DATA frame.
  base::Result<void> Write(std::span<const std::uint8_t> buf) override;
  // Ends this side of the stream with FIN and stops taking what arrives:
  // blocked reads fail with net::kClosed.
  base::Result<void> Close() override;
  void SetDeadline(net::Deadline d) override;
  void SetReadDeadline(net::Deadline d) override;
  void SetWriteDeadline(net::Deadline) override {}

  // HTTP datagrams of this stream: quarter stream ID, then the payload, here
  // given in two parts (head, then body). A payload too large for one QUIC
  // datagram fails with the quic::DatagramTooLarge detail, its Max counting
  // payload bytes.
  base::Result<void> SendDatagram(std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> body = {});
  // The largest payload SendDatagram takes.
  std::size_t MaxDatagramPayload() const;
  // Waits for the next datagram's payload and copies it into buf (cut to
  // buf's size); returns its full length. Fails once the stream or the
  // connection has ended. Datagrams that arrive while nobody reads are kept
  // up to a bound, then dropped.
  base::Result<std::size_t> ReceiveDatagram(std::span<std::uint8_t> buf);
  // Whether a datagram is waiting whose payload begins with `prefix`, so
  // that ReceiveDatagram returns it without waiting.
  bool DatagramWaiting(std::span<const std::uint8_t> prefix) const;

 private:
  friend class http3::Conn;
  friend struct core;
  Stream(std::shared_ptr<core> c, std::shared_ptr<streamState> s)
      : core_(std::move(c)), s_(std::move(s)) {}
  std::shared_ptr<core> core_;
  std::shared_ptr<streamState> s_;
};

class Conn {
 public:
  // Takes over a QUIC connection that agreed on "h3" and opens this side's
  // control stream with `local` (the QPACK table capacity is always 0) and
  // its QPACK streams.
  static base::Result<std::unique_ptr<Conn>> Client(std::shared_ptr<quic::Conn> qc,
                                                    const Settings& local);
  static base::Result<std::unique_ptr<Conn>> Server(std::shared_ptr<quic::Conn> qc,
                                                    const Settings& local);
  // Closes the connection with code 0 unless that happened.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The peer's SETTINGS, once they have arrived.
  base::Result<Settings> PeerSettings(const base::Context& ctx);

  // Client: opens a request stream and sends the header fields, leaving the
  // stream open for the body.
  base::Result<std::unique_ptr<Stream>> OpenRequest(std::span<const HeaderField> fields);
  // Server: the next request stream whose header fields have arrived.
  base::Result<std::unique_ptr<Stream>> AcceptRequest(const base::Context& ctx);

  // Closes the QUIC connection with an application error code; waits for it.
  void Close(std::uint64_t code = 0, std::string_view reason = {});
  // Closed once the connection has ended; Err() tells why.
  const base::Signal& Done() const;
  std::optional<base::Error> Err() const;

  quic::Conn& QUIC();

 private:
  explicit Conn(std::shared_ptr<core> c) : core_(std::move(c)) {}
  static base::Result<std::unique_ptr<Conn>> start(std::shared_ptr<quic::Conn> qc,
                                                   const Settings& local, bool server);
  std::shared_ptr<core> core_;
};

}  // namespace http3
