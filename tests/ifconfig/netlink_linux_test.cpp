// Reading the kernel's netlink answers from bytes: acknowledgements and
// refusals of a batch, the end of a dump, and messages whose lengths lie.
#ifdef __linux__

#include "ifconfig/netlink_linux.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <climits>
#include <cstring>
#include <vector>

namespace ifconfig::netlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// One message: its header (with the given length, or the true one) and body.
void message(Bytes& out, std::uint16_t type, std::uint32_t seq, const Bytes& body,
             std::uint32_t pid = 77, std::uint32_t len = 0) {
  nlmsghdr h{};
  h.nlmsg_len = len ? len : std::uint32_t(NLMSG_LENGTH(body.size()));
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  append(out, &h, sizeof h);
  append(out, body.data(), body.size());
  out.resize((out.size() + 3) & ~std::size_t{3});
}

// An answer to request `seq`: error 0 acknowledges, a negative one refuses.
void answer(Bytes& out, std::uint32_t seq, int error, std::uint32_t pid = 77) {
  nlmsgerr e{};
  e.error = error;
  e.msg.nlmsg_seq = seq;
  Bytes body;
  append(body, &e, sizeof e);
  message(out, NLMSG_ERROR, seq, body, pid);
}

TEST(NetlinkReplies, AcknowledgementsAndRefusalsOfABatch) {
  Bytes d;
  answer(d, 10, 0);
  answer(d, 11, -EEXIST);
  answer(d, 12, -ENETUNREACH, 99);  // another socket's: passed over
  answer(d, 13, INT_MIN);           // no errno
  answer(d, 40, -ENOENT);           // not in this batch
  std::vector<int> errnos(5, -1);
  EXPECT_FALSE(ReadAcks(d, 10, 14, 77, errnos));  // the last request is not answered yet
  EXPECT_EQ(errnos, (std::vector<int>{0, EEXIST, -1, EBADMSG, -1}));

  Bytes last;
  message(last, NLMSG_ERROR, 14, Bytes(2, 0));  // too short to tell
  EXPECT_TRUE(ReadAcks(last, 10, 14, 77, errnos));
  EXPECT_EQ(errnos[4], EBADMSG);
}

TEST(NetlinkReplies, DumpsEndAndRefusalsAreErrors) {
  Bytes d;
  message(d, RTM_NEWROUTE, 5, Bytes(12, 0));
  message(d, NLMSG_NOOP, 5, {});
  message(d, NLMSG_DONE, 5, Bytes(4, 0));
  int seen = 0;
  auto done = WalkReplies(d, 5, 77, [&](const nlmsghdr*) { seen++; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(seen, 1);

  Bytes refused;
  answer(refused, 5, -EPERM);
  auto r = WalkReplies(refused, 5, 77, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(Errno(r.error()), EPERM);

  Bytes other;
  message(other, NLMSG_DONE, 6, Bytes(4, 0));
  auto stale = WalkReplies(other, 5, 77, nullptr);
  ASSERT_FALSE(stale);
  EXPECT_EQ(Errno(stale.error()), EPROTO);
}

TEST(NetlinkReplies, LengthsThatLieEndTheWalk) {
  for (std::uint32_t len : {1u, 15u, 0xfffffffcu, 0xfffffffeu, 0xffffffffu, 1000u}) {
    SCOPED_TRACE(len);
    Bytes d;
    message(d, RTM_NEWROUTE, 5, Bytes(12, 0));
    message(d, RTM_NEWROUTE, 5, Bytes(12, 0), 77, len);
    answer(d, 8, 0);  // after the liar: never read
    int seen = 0;
    auto done = WalkReplies(d, 0, 0, [&](const nlmsghdr*) { seen++; });
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(seen, 1);
    std::vector<int> errnos(1, -1);
    EXPECT_FALSE(ReadAcks(d, 8, 8, 0, errnos));
  }
}

}  // namespace
}  // namespace ifconfig::netlink

#endif  // __linux__
