/*
 * Joins the tunnels to a TUN device, with owners_ tying each leased address to its tunnel's reply
 * function. Open() configures the device before it starts the reader thread, which hands what it
 * reads to route(). Client packets go the other way through Write() and Flush(), which share
 * writer_ under writeMu_. Assign() and the release of a lease change owners_ under the exclusive
 * lock. A lease calls back into the gateway, so the gateway must outlive every lease.
 */
#include "connectip-server/gateway.h"

#include <mutex>

#include "base/fmt.h"
#include "ifconfig/ifconfig.h"
#include "packet/packet.h"
#include "tun/open.h"

namespace connectipserver {
namespace {

// The gateway's own address: the first one after the pool's network address.
netip::Addr gatewayAddr(const netip::Prefix& pool) {
  return pool.Masked().Addr().Next();
}

// Clients may take the addresses after the gateway's, up to the last one
// (IPv4 leaves the broadcast address out).
bool assignable(const netip::Prefix& pool, const netip::Addr& a) {
  netip::Addr last = pool.Masked().LastAddr();
  if (pool.Addr().Is4()) last = last.Prev();
  return a.IsValid() && a <= last;
}

}  // namespace

base::Result<std::unique_ptr<Gateway>> Gateway::Open(const std::string& device,
                                                     std::vector<netip::Prefix> pools) {
  if (pools.empty()) return base::Fail(base::Error("gateway: no address pool"));
  for (const auto& p : pools) {
    netip::Addr first = gatewayAddr(p);
    // The lowest client address must fit: an IPv4 /30 leaves exactly one, while a /31 leaves none
    // and fails here, before a device is created.
    if (!assignable(p, first.Next())) {
      return base::Fail(base::Errorf("gateway: pool %s has no room for clients", p.String()));
    }
  }
  auto dev = tun::OpenDevice(device, 1);
  if (!dev)
    return base::Fail(base::Errorf("gateway: creating TUN device %s: %w", device, dev.error()));
  std::string name = (*dev)->Name();
  auto configure = [&]() -> base::Result<void> {
    if (auto r = ifconfig::SetMTU(name, kMTU); !r) return r;
    for (const auto& p : pools) {
      if (auto r = ifconfig::AddAddr(name, netip::Prefix(gatewayAddr(p), p.Bits())); !r) return r;
      if (auto r = ifconfig::AddRoute(name, p); !r) return r;
    }
    return base::Ok();
  };
  if (auto r = configure(); !r) {
    (void)(*dev)->Close();
    return base::Fail(base::Errorf("gateway: %w", r.error()));
  }
  std::unique_ptr<Gateway> g(new Gateway(std::move(*dev), std::move(pools)));
  // Started last, since route() uses the finished object; the raw pointer stays good because
  // moving the unique_ptr doesn't move the gateway.
  g->reader_ = std::jthread([p = g.get()] {
    (void)tun::ReadPackets(*p->dev_, 0, [p](std::span<std::uint8_t> pkt) { p->route(pkt); }, {});
  });
  return g;
}

Gateway::Gateway(std::shared_ptr<tun::Device> dev, std::vector<netip::Prefix> pools)
    : dev_(std::move(dev)), pools_(std::move(pools)), writer_(dev_->NewWriter()) {}

Gateway::~Gateway() {
  Close();
}

void Gateway::Close() {
  (void)dev_->Close();
  // The device is closed first to end the read loop; joining before that would wait on a reader
  // that is still reading.
  if (reader_.joinable()) reader_.join();
}

std::string Gateway::DeviceName() const {
  return dev_->Name();
}

base::Result<Lease> Gateway::Assign(ReplyFunc reply) {
  auto owner = std::make_shared<ReplyFunc>(std::move(reply));
  Lease lease;
  std::vector<netip::Addr> taken;
  {
    std::unique_lock lock(mu_);
    for (const auto& pool : pools_) {
      netip::Addr a = gatewayAddr(pool).Next();
      while (assignable(pool, a) && owners_.contains(a)) a = a.Next();
      if (!assignable(pool, a)) {
        // All or nothing: addresses already taken from earlier pools go back under the same lock,
        // so a failed call leaves owners_ as it was.
        for (const auto& t : taken) owners_.erase(t);
        return base::Fail(base::Errorf("gateway: pool %s is exhausted", pool.String()));
      }
      owners_[a] = owner;
      taken.push_back(a);
      lease.Addresses.push_back({.RequestID = 0, .Prefix = netip::Prefix(a, a.BitLen())});
    }
  }
  // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy of Hold frees
  // the addresses.
  lease.Hold = std::shared_ptr<void>(nullptr, [this, taken](void*) { release(taken); });
  return lease;
}

void Gateway::release(const std::vector<netip::Addr>& addrs) {
  // Waits for a route() call in progress. A reply must therefore not drop a lease itself, as
  // route() holds the shared lock around it.
  std::unique_lock lock(mu_);
  for (const auto& a : addrs) owners_.erase(a);
}

void Gateway::Write(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(writeMu_);
  (void)writer_->Add(packet);
}

void Gateway::Flush() {
  std::lock_guard lock(writeMu_);
  (void)writer_->Flush();
}

void Gateway::route(std::span<std::uint8_t> packet) {
  auto addrs = packet::Addrs(packet);
  if (!addrs) return;
  std::shared_lock lock(mu_);
  auto it = owners_.find(addrs->Dst);
  if (it == owners_.end()) {
    unowned_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)(*it->second)(packet);
}

}  // namespace connectipserver
