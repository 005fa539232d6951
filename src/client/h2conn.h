// The HTTP/2 transport's byte stream: one extended CONNECT request on stream 1
// of a TLS connection, read and written as DATA frames with HTTP/2 flow
// control in both directions. Just enough HTTP/2 for that one stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"
#include "client/request.h"
#include "http2/framer.h"
#include "net/conn.h"

namespace client {

class h2Conn final : public net::Conn {
 public:
  // The receive window advertised for the connection and for stream 1.
  static constexpr std::uint32_t kReceiveWindow = 1 << 20;
  // Received DATA bytes at which window is returned to the server.
  static constexpr std::uint32_t kWindowUpdateThreshold = 256 * 1024;

  explicit h2Conn(std::unique_ptr<net::Conn> nc);

  // Opens the tunnel's stream: the connection preface, our SETTINGS and
  // connection window, the server's SETTINGS (which must allow extended
  // CONNECT), the request, and the response. Returns 200 for an accepted
  // tunnel; every refusal, reset and failure is an error.
  base::Result<int> handshake(const tunnelRequest& req);

  // DATA received on stream 1. Only one task may read.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Sends buf as DATA on stream 1, as fast as the server's windows allow.
  base::Result<void> Write(std::span<const std::uint8_t> buf) override;
  // Fails every writer, resets stream 1 (if the connection takes it within a
  // second) and closes the connection.
  base::Result<void> Close() override;

  void SetDeadline(net::Deadline d) override { nc_->SetDeadline(d); }
  void SetReadDeadline(net::Deadline d) override { nc_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { nc_->SetWriteDeadline(d); }

 private:
  // Settings, pings, window updates and GOAWAY: the frames that do not belong
  // to the request stream's data.
  base::Result<void> control(const http2::Frame& f);
  // Reads frames until one yields DATA for the reader or ends the stream.
  base::Result<void> next();
  // Makes writers fail with err unless they already fail.
  void failWrites(const base::Error& err);

  std::unique_ptr<net::Conn> nc_;
  http2::Framer fr_;

  std::mutex wmu_;  // serialises every frame write

  std::mutex mu_;  // guards the fields up to err_
  std::condition_variable cond_;
  std::int64_t connWindow_ = http2::kDefaultWindow;
  std::int64_t strWindow_ = http2::kDefaultWindow;
  std::int64_t initWindow_ = http2::kDefaultWindow;
  std::uint32_t maxFrame_ = http2::kDefaultMaxFrameSize;
  std::optional<base::Error> err_;

  // The reader's own.
  std::span<const std::uint8_t> data_;
  std::optional<base::Error> rerr_;
  std::uint32_t unacked_ = 0;
};

}  // namespace client
