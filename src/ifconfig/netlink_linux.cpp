#include "ifconfig/netlink_linux.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/oserror.h"

namespace ifconfig::netlink {
namespace {

// Requests per system call in a batch. Each failure is answered by a
// message of its own, which waits in the socket's receive buffer until the
// batch's last answer is read; 64 of them stay far below the default buffer,
// so none is lost.
constexpr std::size_t kBatchRequests = 64;
// A dump's answers come in datagrams of up to 32 KiB.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

std::atomic<std::uint32_t> nextSeq{1};

// Calls each(message) for the whole messages of the datagram in order, until
// it returns false or a message does not fit in what is left. (libmnl's own
// walk takes a length near 4 GiB for a negative one and then never moves on.)
template <class Each>
void eachMessage(std::span<const std::uint8_t> datagram, Each each) {
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data() + at);
    // The kernel pads every message to a multiple of 4 bytes; the readers of
    // attributes count on the padding being there.
    const std::size_t left = datagram.size() - at, raw = nlh->nlmsg_len;
    if (raw < sizeof(nlmsghdr) || raw > left) return;
    const std::size_t len = (raw + 3) & ~std::size_t{3};
    if (len > left) return;
    if (!each(nlh)) return;
    at += len;
  }
}

// The errno an NLMSG_ERROR message carries: 0 for an acknowledgement; a
// message too short to tell, or a value that is no errno, reads as a
// malformed answer.
int refusal(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EBADMSG;
  nlmsgerr err;
  std::memcpy(&err, NLMSG_DATA(nlh), sizeof err);
  if (err.error == 0) return 0;
  if (err.error < 0 && err.error > -4096) return -err.error;
  return EBADMSG;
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

base::Result<Socket> Socket::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!s) return base::Fail(base::ErrnoError(errno));
  Socket sock(s);
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) return base::Fail(base::ErrnoError(errno));
  sock.portid_ = mnl_socket_get_portid(s);
  // The kernel answers at once; the limit only guards against waiting
  // forever on a lost answer.
  timeval tv{10, 0};
  setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Refusals without a copy of the request: smaller answers.
  int on = 1;
  setsockopt(mnl_socket_get_fd(s), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  return sock;
}

Socket::Socket(mnl_socket* s) : s_(s), buf_(kReceiveBuffer) {}

Socket::Socket(Socket&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), portid_(o.portid_), buf_(std::move(o.buf_)) {}

Socket::~Socket() {
  if (s_) mnl_socket_close(s_);
}

std::uint32_t Socket::seqs(std::size_t n) {
  const auto count = static_cast<std::uint32_t>(n);
  std::uint32_t first = nextSeq.fetch_add(count);
  // 0 means "any" to the readers: a run of numbers that wraps through it is
  // passed over.
  if (first == 0 || static_cast<std::uint32_t>(first + count - 1) < first) {
    first = nextSeq.fetch_add(count);
  }
  return first;
}

// mnl_socket_recvfrom also refuses datagrams that do not come from the
// kernel and those cut short by the buffer.
base::Result<std::size_t> Socket::receive() {
  ssize_t n = mnl_socket_recvfrom(s_, buf_.data(), buf_.size());
  if (n < 0) return base::Fail(base::ErrnoError(errno));
  return static_cast<std::size_t>(n);
}

base::Result<void> Socket::Call(Message& msg) {
  msg.Raw()->nlmsg_flags |= NLM_F_ACK;
  return exchange(msg, nullptr);
}

base::Result<void> Socket::Dump(Message& msg, const EachFunc& each) {
  msg.Raw()->nlmsg_flags |= NLM_F_DUMP;
  return exchange(msg, each);
}

base::Result<void> Socket::Query(Message& msg, const EachFunc& each) {
  msg.Raw()->nlmsg_flags |= NLM_F_ACK;
  return exchange(msg, each);
}

// Sends the request and walks the answers until the acknowledgement or the
// end of the dump.
base::Result<void> Socket::exchange(Message& msg, const EachFunc& each) {
  nlmsghdr* nlh = msg.Raw();
  nlh->nlmsg_seq = seqs(1);
  if (mnl_socket_sendto(s_, nlh, nlh->nlmsg_len) < 0) return base::Fail(base::ErrnoError(errno));
  for (;;) {
    auto n = receive();
    if (!n) return base::Fail(n.error());
    auto done = WalkReplies(std::span(buf_.data(), *n), nlh->nlmsg_seq, portid_, each);
    if (!done) return base::Fail(done.error());
    if (*done) return base::Ok();
  }
}

base::Result<std::vector<int>> Socket::Batch(const base::Context& ctx, std::size_t count,
                                             std::uint16_t type, std::uint16_t flags,
                                             const BuildFunc& build) {
  std::vector<int> errnos;
  errnos.reserve(count);
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < count && !ctx.Done();) {
    const std::size_t n = std::min(kBatchRequests, count - at);
    const std::uint32_t first = seqs(n);
    out.clear();
    for (std::size_t i = 0; i < n; i++) {
      // Only the last request asks for an acknowledgement: its answer comes
      // after those of every request before it.
      Message msg(type, flags | (i + 1 == n ? NLM_F_ACK : 0));
      build(at + i, msg);
      msg.Raw()->nlmsg_seq = first + static_cast<std::uint32_t>(i);
      const auto* p = reinterpret_cast<const std::uint8_t*>(msg.Raw());
      out.insert(out.end(), p, p + NLMSG_ALIGN(msg.Raw()->nlmsg_len));
    }
    if (mnl_socket_sendto(s_, out.data(), out.size()) < 0)
      return base::Fail(base::ErrnoError(errno));
    errnos.resize(at + n, 0);
    const std::uint32_t last = first + static_cast<std::uint32_t>(n - 1);
    for (bool answered = false; !answered;) {
      auto got = receive();
      if (!got) return base::Fail(got.error());
      answered = ReadAcks(std::span(buf_.data(), *got), first, last, portid_,
                          std::span(errnos).subspan(at, n));
    }
    at += n;
  }
  return errnos;
}

base::Result<void> Call(Message& msg) {
  auto s = Socket::Open();
  if (!s) return base::Fail(s.error());
  return s->Call(msg);
}

base::Result<void> Dump(Message& msg, const EachFunc& each) {
  auto s = Socket::Open();
  if (!s) return base::Fail(s.error());
  return s->Dump(msg, each);
}

base::Result<void> Query(Message& msg, const EachFunc& each) {
  auto s = Socket::Open();
  if (!s) return base::Fail(s.error());
  return s->Query(msg, each);
}

base::Result<bool> WalkReplies(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                               std::uint32_t portid, const EachFunc& each) {
  std::optional<base::Result<bool>> verdict;
  eachMessage(datagram, [&](const nlmsghdr* nlh) {
    if ((seq != 0 && nlh->nlmsg_seq != seq) || (portid != 0 && nlh->nlmsg_pid != portid)) {
      verdict = base::Fail(base::ErrnoError(EPROTO));  // an answer to another request
    } else if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) {
      verdict = base::Fail(base::ErrnoError(EINTR));  // the table changed during the dump
    } else if (nlh->nlmsg_type == NLMSG_DONE) {
      verdict = true;
    } else if (nlh->nlmsg_type == NLMSG_ERROR) {
      const int code = refusal(nlh);
      if (code == 0) {
        verdict = true;
      } else {
        verdict = base::Fail(base::ErrnoError(code));
      }
    } else if (nlh->nlmsg_type >= NLMSG_MIN_TYPE && each) {
      each(nlh);
    }
    return !verdict;
  });
  return verdict.value_or(false);
}

bool ReadAcks(std::span<const std::uint8_t> datagram, std::uint32_t first, std::uint32_t last,
              std::uint32_t portid, std::span<int> errnos) {
  bool answered = false;
  eachMessage(datagram, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != NLMSG_ERROR || (portid != 0 && nlh->nlmsg_pid != portid)) return true;
    const std::uint32_t seq = nlh->nlmsg_seq;
    if (seq - first >= errnos.size()) return true;
    errnos[seq - first] = refusal(nlh);
    if (seq == last) answered = true;
    return true;
  });
  return answered;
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
  const auto* os = err.As<base::OSError>();
  return os ? os->code : 0;
}

}  // namespace ifconfig::netlink
