// The kernel's netlink answers on arbitrary bytes: walking a datagram of
// replies, the rows read from link, route and address messages, and the
// acknowledgements of a batch. Nothing may be read outside the datagram, and
// only well-formed rows and errnos may come out.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ifconfig/netlink_linux.h"
#include "ifconfig/replies_linux.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A socket's receive buffer is aligned for the headers; so is a vector's.
  const std::vector<std::uint8_t> datagram(data, data + size);
  std::vector<ifconfig::routeRow> rows;
  (void)ifconfig::netlink::WalkReplies(datagram, 0, 0, [&](const nlmsghdr* nlh) {
    if (auto link = ifconfig::linkRow(nlh)) check(link->second.name.size() < 65536);
    ifconfig::routeRows(nlh, AF_UNSPEC, rows);
    if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      ifaddrmsg ifa;
      std::memcpy(&ifa, NLMSG_DATA(nlh), sizeof ifa);
      if (auto p = ifconfig::addrRow(nlh, static_cast<int>(ifa.ifa_index))) check(p->IsValid());
    }
  });
  for (const auto& r : rows) check(r.dst.IsValid() && r.dst == r.dst.Masked());

  int errnos[8];
  std::memset(errnos, 0xff, sizeof errnos);
  (void)ifconfig::netlink::ReadAcks(datagram, 1, 8, 0, errnos);
  for (int e : errnos) check(e == -1 || (e >= 0 && e < 4096));
  return 0;
}
