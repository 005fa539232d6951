/*
 * Ties tunnels to the process's single core. Attaching builds a link, acquires the core and
 * registers the link on the stack thread; closing cancels the link, removes it there and releases
 * the core. Each attached NIC thus accounts for one acquire and one release, and its id in the
 * stack's set marks that the release is still due. A NIC also keeps its stack object alive, so the
 * caller may drop the Stack first.
 */
#include "direct/stack.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include "base/fmt.h"
#include "direct/classify.h"
#include "direct/core.h"
#include "direct/echo.h"

namespace direct {
namespace {

constexpr int kDefaultRelayBuffer = 32 * 1024;
constexpr int kDefaultUDPBuffer = 65535;
constexpr int kDefaultMaxInFlight = 1024;

// NIC identifiers are never reused within the life of the process.
std::atomic<std::uint64_t> lastID{0};

class stackImpl;

class nicImpl final : public NIC {
 public:
  nicImpl(std::shared_ptr<stackImpl> st, std::shared_ptr<link> l)
      : st_(std::move(st)), l_(std::move(l)) {}
  // Dropping the last reference detaches the NIC too, and does nothing after an explicit Close.
  // Since closing waits for the stack thread, that reference must not be dropped on the stack
  // thread.
  ~nicImpl() override { Close(); }

  void Inject(std::span<const std::uint8_t> packet) override {
    if (l_->closed.load()) return;
    if (isICMP(packet)) {
      echo(l_, packet);
    } else if (!packet.empty() && (packet[0] >> 4 == 4 || packet[0] >> 4 == 6)) {
      // The high four bits of the first byte are the IP version: 0x45 gives 4, 0x60 gives 6. Other
      // packets are dropped.
      core::get().input(l_, packet);
    }
  }

  void Close() override;

 private:
  std::shared_ptr<stackImpl> st_;
  std::shared_ptr<link> l_;
};

class stackImpl final : public Stack, public std::enable_shared_from_this<stackImpl> {
 public:
  explicit stackImpl(Settings s) : log_(s.Logger ? *s.Logger : slog::Default()) {
    limits_.relayBuffer = s.RelayBuffer > 0 ? s.RelayBuffer : kDefaultRelayBuffer;
    limits_.udpBuffer = s.UDPBuffer > 0 ? s.UDPBuffer : kDefaultUDPBuffer;
    limits_.maxInFlight = s.MaxInFlight > 0 ? s.MaxInFlight : kDefaultMaxInFlight;
  }

  base::Result<std::shared_ptr<NIC>> Attach(const std::vector<netip::Addr>& addrs, int mtu,
                                            WritePacket write, Dial dial) override {
    if (mtu < kMinMTU || mtu > kMaxMTU) {
      return base::Fail(base::Errorf(
          "direct: a NIC: %s", base::Sprintf("MTU %d is outside %d..%d", mtu, kMinMTU, kMaxMTU)));
    }
    // Held while waiting for the stack thread below, so work running there must not take this
    // mutex.
    std::lock_guard lock(mu_);
    auto l = std::make_shared<link>();
    l->id = ++lastID;
    l->name = "direct" + std::to_string(l->id);
    for (const netip::Addr& a : addrs) l->addrs.push_back(a.Unmap().WithZone(""));
    l->mtu = mtu;
    l->write = std::move(write);
    l->dial = std::move(dial);
    l->log = log_;
    l->limits = limits_;
    std::tie(l->ctx, l->cancel) = base::WithCancel(base::Context::Background());

    core& c = core::get();
    // Must come before the call, which needs a running stack thread.
    c.acquire();
    base::Result<void> added = base::Ok();
    c.call([&] { added = c.addLink(l); });
    // The id is not in the set yet and no NIC exists to close, so the acquire is undone here.
    if (!added) {
      l->cancel();
      c.release();
      return base::Fail(base::Errorf("direct: a NIC: %s", added.error().Message()));
    }
    if (nics_.empty()) log_.Info("direct: the userspace stack started");
    nics_.insert(l->id);
    return std::shared_ptr<NIC>(std::make_shared<nicImpl>(shared_from_this(), std::move(l)));
  }

  void close(const std::shared_ptr<link>& l) {
    bool last;
    {
      std::lock_guard lock(mu_);
      // The erase decides who closes: of several callers one finds the id, and the others return
      // at once, perhaps before the removal is done.
      if (nics_.erase(l->id) == 0) return;
      last = nics_.empty();
      l->closed = true;
      l->cancel();
    }
    core& c = core::get();
    // Removal comes before the release, which may stop the stack thread. The mutex is already
    // free, so other NICs can attach or close meanwhile.
    c.call([&] { c.removeLink(l); });
    c.release();
    if (last) log_.Info("direct: the userspace stack stopped");
  }

 private:
  // Below the smallest MTU IPv4 must carry, TCP cannot work; above, lwIP's
  // 16-bit lengths end.
  static constexpr int kMinMTU = 576;
  static constexpr int kMaxMTU = 65535;

  slog::Logger log_;
  limits limits_{};
  std::mutex mu_;
  std::set<std::uint64_t> nics_;
};

void nicImpl::Close() {
  st_->close(l_);
}

}  // namespace

std::shared_ptr<Stack> NewStack(Settings settings) {
  return std::make_shared<stackImpl>(std::move(settings));
}

}  // namespace direct
