// A CONNECT-IP session: one ready tunnel to the server over any transport,
// and the errors that tell a refusal or a moved network from a plain failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "client/config.h"
#include "client/transport.h"

namespace client {

// The server refused the tunnel: "the server answered like a website: wrong
// credentials, user or URL". Recognised by identity through any wrapping.
extern const base::Error kRefused;

// The network moved to another URL. Found with Error::As<MovedError>().
struct MovedError {
  std::string URL;

  // "the network moved to " followed by the URL.
  std::string String() const { return "the network moved to " + URL; }
};

// An error whose message is MovedError's and whose detail is the MovedError.
base::Error NewMovedError(std::string url);

// The error for a response that did not open the tunnel: a MovedError when
// the status is 308 and `moved` (the Connect-Ip-Moved header) is a usable
// server URL, else kRefused wrapped as "%w (status %d)".
base::Error refused(int status, std::string_view moved);

class Session {
 public:
  virtual ~Session() = default;

  // Ends the session and releases its connection; may be called from any
  // task, and unblocks a ReadPacket in progress. Later calls return the
  // first result.
  virtual base::Result<void> Close() = 0;
  // A copy of the current assignment.
  virtual client::Config Config() = 0;
  // Blocks until the next IP packet from the server and copies it into buf
  // (cut to buf's size); returns the bytes copied. An error ends the session.
  virtual base::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) = 0;
  // Whether a packet from the server is already here, so that ReadPacket
  // returns it without waiting: the receiver holds packets back to write
  // them to the device together while this is true. Only the reading task
  // may ask. Never a false yes; by default always no.
  virtual bool Pending() { return false; }
  // The transport in use: h1, h2 or h3.
  virtual client::Transport Transport() = 0;
  // Every change of the assignment after the session became ready puts a
  // full copy here; a newer copy replaces an unread one.
  virtual base::Slot<client::Config> Updates() = 0;
  // Sends one IP packet (copied before returning). A non-empty result is an
  // ICMP packet to deliver back to the device instead. An error means the
  // session is ending.
  virtual base::Result<std::vector<std::uint8_t>> WritePacket(
      std::span<const std::uint8_t> packet) = 0;
};

}  // namespace client
