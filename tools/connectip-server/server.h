// A CONNECT-IP server for tests, the end-to-end suite and demos: TLS on a
// TCP listener, the tunnel request over HTTP/1.1 (Upgrade) or HTTP/2
// (extended CONNECT) as ALPN decides, Basic credentials, the address, route
// and DNS capsules to send (at once and later in the session), refusals and
// moves, and a packet mode that echoes pings or hands packets to a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "capsule/records.h"
#include "net/bufreader.h"
#include "net/tcp.h"
#include "netip/netip.h"
#include "tls/config.h"

namespace connectipserver {

// Capsules to send in one go, in the order DNS, addresses, routes. Absent
// parts are not sent.
struct Assignment {
  std::optional<std::vector<capsule::AssignedPrefix>> Addresses{};
  std::optional<std::vector<capsule::RouteRange>> Routes{};
  std::optional<std::vector<capsule::DNSAssignment>> DNS{};
  // Bytes written as they are after the capsules above (broken capsules, say).
  std::vector<std::uint8_t> Raw{};
  // Close the connection after sending.
  bool Hangup = false;

  // The capsules as bytes on the stream.
  std::vector<std::uint8_t> Encode() const;
};

// A later part of the session: sent Delay after the previous step.
struct Step {
  std::chrono::milliseconds Delay{0};
  Assignment Send{};
};

// Replies to the client with one IP packet.
using ReplyFunc = std::function<base::Result<void>(std::span<const std::uint8_t> packet)>;
// Receives every IP packet from a client.
using PacketFunc =
    std::function<void(std::span<const std::uint8_t> packet, const ReplyFunc& reply)>;

// Addresses given to one tunnel; they stay its own until Hold is dropped.
struct Lease {
  std::vector<capsule::AssignedPrefix> Addresses{};
  std::shared_ptr<void> Hold{};
};
// Gives a tunnel that has just opened addresses of its own; packets for them
// go to `reply` while the lease is held.
using AssignFunc = std::function<base::Result<Lease>(ReplyFunc reply)>;

struct Options {
  netip::AddrPort Listen{netip::Addr::From4({127, 0, 0, 1}), 0};
  // Certificate chain and key (required).
  std::shared_ptr<const tls::Credentials> Certificate{};
  // ALPN protocols in the server's order of preference ("h2", "http/1.1").
  std::vector<std::string> ALPN{"h2", "http/1.1"};
  // Path prefix of the network ("" or "/net"); requests must ask for it
  // followed by "/.well-known/masque/ip/*/*/". Others get 404.
  std::string NetworkPath{};
  // Expected Basic credentials; with an empty Client any credentials pass.
  // Others get 401.
  std::string Client{};
  std::string Password{};

  // Sent right after the tunnel is accepted, then the steps in order.
  Assignment Initial{};
  std::vector<Step> Later{};

  // Non-zero: every request is answered with this status instead.
  int RefuseStatus = 0;
  // With a refusal: the Connect-Ip-Moved header's value (empty: no header).
  std::string MovedURL{};
  // The Capsule-Protocol value of an accepted tunnel's response (empty: none).
  std::string CapsuleProtocol = "?1";
  // HTTP/2 and HTTP/3: announce extended CONNECT in SETTINGS.
  bool ExtendedConnect = true;
  // Serve HTTP/3 as well, on the UDP port with the listening port's number.
  bool HTTP3 = true;
  // HTTP/3: announce HTTP datagrams in SETTINGS.
  bool H3Datagrams = true;

  // Answer ICMP and ICMPv6 echo requests (when OnPacket is not set).
  bool Echo = true;
  PacketFunc OnPacket{};
  // Called after a tunnel's packet when no whole packet of it waits behind
  // that one, so that OnPacket may hold packets back until then to pass them
  // on together.
  std::function<void()> OnBatchEnd{};
  // Set: each tunnel's addresses come from here instead of Initial.Addresses
  // and are held for as long as the tunnel is open.
  AssignFunc Assign{};
};

// One request as the server saw it, for tests to check.
struct Request {
  std::string Protocol{};  // "http/1.1", "h2" or "h3"
  std::string Method{};
  std::string Path{};
  std::string Authority{};                                     // Host header or :authority
  std::vector<std::pair<std::string, std::string>> Headers{};  // names in lower case
};

class tunnel;
class h3Listener;

class Server {
 public:
  // Listens and serves until Close.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const netip::AddrPort& Addr() const { return listener_->Addr(); }
  // "https://ADDRESS:PORT" followed by the network path.
  std::string URL() const;

  // Sends to every open tunnel.
  void Broadcast(const Assignment& a);
  void SendPacket(std::span<const std::uint8_t> packet);

  std::vector<Request> Requests() const;
  int OpenTunnels() const;
  std::uint64_t PacketsIn() const { return packetsIn_.load(); }
  std::uint64_t PacketsOut() const { return packetsOut_.load(); }

  // Stops listening, ends every connection and waits for their tasks.
  void Close();

 private:
  explicit Server(Options o, std::unique_ptr<net::TCPListener> l);
  void acceptLoop();
  void serve(std::unique_ptr<net::Conn> raw);
  // The response to a request: 0 to open the tunnel, else a status.
  int decide(const Request& r) const;
  void recordRequest(const Request& r);
  std::shared_ptr<tunnel> newTunnel(net::Conn& stream);
  base::Result<void> runTunnel(const std::shared_ptr<tunnel>& t, net::BufReader& r);
  const Options& options() const { return opt_; }

  friend class h3Listener;
  friend base::Result<void> serveHTTP1(Server&, net::Conn&);
  friend base::Result<void> serveHTTP2(Server&, net::Conn&);

  const Options opt_;
  tls::Config tls_;
  std::unique_ptr<net::TCPListener> listener_;
  std::atomic<std::uint64_t> packetsIn_{0};
  std::atomic<std::uint64_t> packetsOut_{0};

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<net::Conn*> conns_;  // open connections, for Close
  std::vector<std::shared_ptr<tunnel>> tunnels_;
  std::vector<Request> requests_;
  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> workers_;
  std::jthread acceptor_;
  std::unique_ptr<h3Listener> h3_;
};

}  // namespace connectipserver
