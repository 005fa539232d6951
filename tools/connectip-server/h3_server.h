// The HTTP/3 side of the test server: QUIC on a UDP port, the extended
// CONNECT request with the same decisions as over HTTP/1.1 and HTTP/2, the
// capsules on the request stream, and IP packets in HTTP datagrams.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"
#include "quic/conn.h"

namespace connectipserver {

class Server;

class h3Listener {
 public:
  // Serves HTTP/3 for `s` on UDP at `at`; requests, tunnels and counters are
  // the server's. The SETTINGS enable extended CONNECT and HTTP datagrams as
  // the server's options say.
  static base::Result<std::unique_ptr<h3Listener>> Start(Server& s, const netip::AddrPort& at);
  ~h3Listener();  // Close()
  h3Listener(const h3Listener&) = delete;
  h3Listener& operator=(const h3Listener&) = delete;

  const netip::AddrPort& Addr() const { return listener_->Addr(); }
  // Stops listening, ends every connection and waits for their tasks.
  void Close();

 private:
  h3Listener(Server& s, std::unique_ptr<quic::Listener> l) : s_(s), listener_(std::move(l)) {}
  void acceptLoop();
  void serve(std::shared_ptr<quic::Conn> qc);

  Server& s_;
  std::unique_ptr<quic::Listener> listener_;
  std::mutex mu_;
  bool closed_ = false;
  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> workers_;
  std::jthread acceptor_;
};

}  // namespace connectipserver
