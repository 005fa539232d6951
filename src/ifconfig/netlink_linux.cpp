#include "ifconfig/netlink_linux.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"

namespace ifconfig::netlink {
namespace {

base::Error osError(int code) {
  char buf[128];
  std::string text = strerror_r(code, buf, sizeof buf);
  return base::Error::WithDetail(text, net::OSError{code});
}

struct closer {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using socketPtr = std::unique_ptr<mnl_socket, closer>;

base::Result<socketPtr> open() {
  socketPtr s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!s) return base::Fail(osError(errno));
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return base::Fail(osError(errno));
  // The kernel answers route requests at once; the limit only guards
  // against waiting forever on a lost answer.
  timeval tv{10, 0};
  setsockopt(mnl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

struct dumpState {
  const std::function<void(const nlmsghdr*)>* each;
};

int onMessage(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<dumpState*>(data);
  if (st->each) (*st->each)(nlh);
  return MNL_CB_OK;
}

// Sends the message and runs the answers through onMessage until the
// acknowledgement or the end of the dump.
base::Result<void> exchange(Message& msg, const std::function<void(const nlmsghdr*)>* each) {
  auto s = open();
  if (!s) return base::Fail(s.error());
  static std::atomic<unsigned> seqs{1};
  nlmsghdr* nlh = msg.Raw();
  nlh->nlmsg_seq = seqs.fetch_add(1);
  if (mnl_socket_sendto(s->get(), nlh, nlh->nlmsg_len) < 0) return base::Fail(osError(errno));
  const unsigned portid = mnl_socket_get_portid(s->get());
  std::vector<unsigned char> buf(65536);
  dumpState st{each};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s->get(), buf.data(), buf.size());
    if (n < 0) return base::Fail(osError(errno));
    int r = mnl_cb_run(buf.data(), n, nlh->nlmsg_seq, portid, onMessage, &st);
    if (r == MNL_CB_ERROR) return base::Fail(osError(errno));
    if (r == MNL_CB_STOP) return base::Ok();
  }
}

int collect(const nlattr* attr, void* data) {
  auto* table = static_cast<std::span<const nlattr*>*>(data);
  if (mnl_attr_type_valid(attr, table->size() - 1) <= 0) return MNL_CB_OK;
  (*table)[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

}  // namespace

Message::Message(std::uint16_t type, std::uint16_t flags) {
  std::memset(buf_, 0, sizeof buf_);
  nlh_ = mnl_nlmsg_put_header(buf_);
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = NLM_F_REQUEST | flags;
}

void* Message::putHeader(std::size_t size) {
  return mnl_nlmsg_put_extra_header(nlh_, size);
}

void Message::PutU32(std::uint16_t type, std::uint32_t value) {
  mnl_attr_put_u32(nlh_, type, value);
}

void Message::PutAddr(std::uint16_t type, const netip::Addr& addr) {
  auto b = addr.Bytes();
  mnl_attr_put(nlh_, type, b.size(), b.data());
}

void Message::PutString(std::uint16_t type, std::string_view value) {
  std::string s(value);
  mnl_attr_put_strz(nlh_, type, s.c_str());
}

base::Result<void> Call(Message& msg) {
  msg.Raw()->nlmsg_flags |= NLM_F_ACK;
  return exchange(msg, nullptr);
}

base::Result<void> Dump(Message& msg, const std::function<void(const nlmsghdr*)>& each) {
  msg.Raw()->nlmsg_flags |= NLM_F_DUMP;
  return exchange(msg, &each);
}

base::Result<void> Query(Message& msg, const std::function<void(const nlmsghdr*)>& each) {
  msg.Raw()->nlmsg_flags |= NLM_F_ACK;
  return exchange(msg, &each);
}

void ParseAttrs(const nlmsghdr* nlh, std::size_t headerSize, std::span<const nlattr*> table) {
  for (auto& a : table) a = nullptr;
  if (table.empty() || mnl_nlmsg_get_payload_len(nlh) < headerSize) return;
  mnl_attr_parse(nlh, headerSize, collect, &table);
}

void ParsePayload(const void* payload, std::size_t size, std::span<const nlattr*> table) {
  for (auto& a : table) a = nullptr;
  if (table.empty()) return;
  mnl_attr_parse_payload(payload, size, collect, &table);
}

netip::Addr AttrAddr(const nlattr* attr) {
  if (!attr) return {};
  const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr));
  return netip::Addr::FromBytes(std::span(p, mnl_attr_get_payload_len(attr)));
}

int Errno(const base::Error& err) {
  const auto* os = err.As<net::OSError>();
  return os ? os->code : 0;
}

}  // namespace ifconfig::netlink
