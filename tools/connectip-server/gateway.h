// Gateway mode of the test server: a TUN device in the server's network
// namespace joins the tunnels to the machine's routing. Each tunnel gets an
// address from the pools; its packets are written to the device, and the
// packets the kernel routes to the device go back to the tunnel that owns
// their destination, so pings and TCP connections really cross the tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/shared_mutex.h"
#include "connectip-server/server.h"
#include "netip/netip.h"
#include "tun/tun.h"

namespace connectipserver {

class Gateway {
 public:
  // The device's MTU; the client's default tunnel MTU.
  static constexpr int kMTU = 1280;

  // Opens the TUN device `device` and gives it the first address of each
  // pool with the pool's length, so the kernel routes the pools to it.
  static base::Result<std::unique_ptr<Gateway>> Open(const std::string& device,
                                                     std::vector<netip::Prefix> pools);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // For Options.Assign: the lowest free address of each pool (a single
  // address prefix), owned by the tunnel while the lease is held.
  base::Result<Lease> Assign(ReplyFunc reply);
  // For Options.OnPacket: writes a client's packet to the device, or holds
  // it back to join the packets after it into one write.
  void Write(std::span<const std::uint8_t> packet);
  // For Options.OnBatchEnd: writes the packets held back.
  void Flush();
  // Removes the device and waits for its reader.
  void Close();

  std::string DeviceName() const;
  // Packets read from the device that no tunnel owns.
  std::uint64_t Unowned() const { return unowned_.load(); }

 private:
  Gateway(std::shared_ptr<tun::Device> dev, std::vector<netip::Prefix> pools);
  void route(std::span<std::uint8_t> packet);
  void release(const std::vector<netip::Addr>& addrs);

  std::shared_ptr<tun::Device> dev_;
  const std::vector<netip::Prefix> pools_;
  // Every tunnel's packets go through one writer. A tunnel's last packet of
  // a batch flushes it, so nothing stays held back while its tunnel waits.
  std::mutex writeMu_;
  std::unique_ptr<tun::Writer> writer_;
  std::atomic<std::uint64_t> unowned_{0};
  // Owners are looked up and called under the shared lock; a lease is
  // dropped under the exclusive one, so no reply reaches a tunnel that ended.
  mutable base::SharedMutex mu_;
  std::map<netip::Addr, std::shared_ptr<ReplyFunc>> owners_;
  std::jthread reader_;
};

}  // namespace connectipserver
