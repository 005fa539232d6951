// A minimal rtnetlink client over libmnl. A Socket lives in the network
// namespace of the thread that opened it and serves any number of requests;
// a batch of changes goes to the kernel many requests to a system call.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netip/netip.h"

struct mnl_socket;

namespace ifconfig::netlink {

// One request being built.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags);
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // The family header after the netlink header (ifinfomsg, rtmsg, ...),
  // zeroed; call once, before adding attributes.
  template <class T>
  T* Header() {
    return static_cast<T*>(putHeader(sizeof(T)));
  }
  void PutU32(std::uint16_t type, std::uint32_t value);
  void PutAddr(std::uint16_t type, const netip::Addr& addr);
  void PutString(std::uint16_t type, std::string_view value);

  nlmsghdr* Raw() { return nlh_; }

 private:
  void* putHeader(std::size_t size);

  alignas(8) unsigned char buf_[1024];
  nlmsghdr* nlh_;
};

// Fills in request number i of a batch: its family header and attributes
// (the batch gives each message its type, flags and sequence number).
using BuildFunc = std::function<void(std::size_t i, Message& msg)>;
// Receives each message of a dump.
using EachFunc = std::function<void(const nlmsghdr*)>;

class Socket {
 public:
  // A socket in the calling thread's network namespace. A refusal carries
  // its errno as a base::OSError detail, as every error below does.
  static base::Result<Socket> Open();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Sends the request and waits for the kernel's acknowledgement.
  base::Result<void> Call(Message& msg);
  // Sends a dump request and hands every answer message to `each`.
  base::Result<void> Dump(Message& msg, const EachFunc& each);
  // Sends a request that the kernel answers with one message (a route
  // lookup, say), hands the answer to `each` and waits for the
  // acknowledgement.
  base::Result<void> Query(Message& msg, const EachFunc& each);
  // Sends `count` requests, many to a system call, and returns the errno of
  // each request sent, in order (0: done). Only failures are answered, and
  // the last request of each system call, so the answers cost one read per
  // system call plus one per failure. The context is looked at before each
  // system call: once it has ended nothing more is sent, and the result is
  // shorter than `count`.
  base::Result<std::vector<int>> Batch(const base::Context& ctx, std::size_t count,
                                       std::uint16_t type, std::uint16_t flags,
                                       const BuildFunc& build);

 private:
  explicit Socket(mnl_socket* s);
  base::Result<void> exchange(Message& msg, const EachFunc& each);
  base::Result<std::size_t> receive();
  std::uint32_t seqs(std::size_t n);

  mnl_socket* s_;
  std::uint32_t portid_ = 0;
  std::vector<std::uint8_t> buf_;
};

// Opens a socket for one request, one dump or one query.
base::Result<void> Call(Message& msg);
base::Result<void> Dump(Message& msg, const EachFunc& each);
base::Result<void> Query(Message& msg, const EachFunc& each);

// Reading the kernel's answers, apart from the socket so that any bytes can
// be given to them (tests, fuzzing). A port of 0 accepts every message, and
// so does a sequence number of 0 for WalkReplies.

// Hands each message of one datagram that answers request `seq` to `each`.
// True at the end of the answers (the acknowledgement, or the end of a dump);
// a refusal or a malformed message is an error.
base::Result<bool> WalkReplies(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                               std::uint32_t portid, const EachFunc& each);

// Records the answers in one datagram to the requests numbered first,
// first+1, ... (as many as errnos holds): the errno of a refusal, 0 for an
// acknowledgement. True once the request numbered `last` has been answered.
bool ReadAcks(std::span<const std::uint8_t> datagram, std::uint32_t first, std::uint32_t last,
              std::uint32_t portid, std::span<int> errnos);

// Fills `table`, indexed by attribute type, with the attributes after the
// message's family header; absent ones stay null, types beyond the table are
// passed over.
void ParseAttrs(const nlmsghdr* nlh, std::size_t headerSize, std::span<const nlattr*> table);
// The same for the attributes packed in a payload.
void ParsePayload(const void* payload, std::size_t size, std::span<const nlattr*> table);

// An attribute's payload as an address of the family (4 or 16 bytes);
// invalid when the length does not fit.
netip::Addr AttrAddr(const nlattr* attr);

// The errno the error carries, or 0.
int Errno(const base::Error& err);

}  // namespace ifconfig::netlink
