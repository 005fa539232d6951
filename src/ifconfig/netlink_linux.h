// A minimal rtnetlink client over libmnl: one socket per call, opened in the
// calling thread's network namespace.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "netip/netip.h"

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

// Sends the request and waits for the kernel's acknowledgement. A refusal
// carries its errno as a net::OSError detail.
base::Result<void> Call(Message& msg);

// Sends a dump request and hands every answer message to `each`.
base::Result<void> Dump(Message& msg, const std::function<void(const nlmsghdr*)>& each);

// Sends a request that the kernel answers with one message (a route lookup,
// say), hands the answer to `each` and waits for the acknowledgement.
base::Result<void> Query(Message& msg, const std::function<void(const nlmsghdr*)>& each);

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
