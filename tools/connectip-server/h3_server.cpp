/*
 * Accepts QUIC connections on one thread and serves each on a worker thread of its own, which
 * handles a single request. An accepted request becomes a tunnel with two inputs: capsules are
 * read from the stream on the worker, and IP packets from datagrams on a second thread. mu_ guards
 * closed_ and the worker list, so that Close() can stop the accept loop and then join everything.
 */
#include "connectip-server/h3_server.h"

#include <chrono>
#include <string>

#include "base/context.h"
#include "connectip-server/server.h"
#include "connectip-server/tunnel.h"
#include "http3/conn.h"
#include "net/bufreader.h"
#include "varint/varint.h"

namespace connectipserver {
namespace {

using namespace std::chrono_literals;

// How long a connection may take to send its request, and how long a refused
// client gets to read the answer before the connection is closed.
constexpr auto kRequestTimeout = 10s;
constexpr auto kLinger = 2s;

// Context ID 0: the payload is an IP packet.
constexpr std::uint8_t kPacketContext[1] = {0};

// A missing pseudo-header becomes an empty string. Headers receives every field, pseudo-headers
// included.
Request toRequest(const std::vector<http3::HeaderField>& fields) {
  Request r{.Protocol = "h3"};
  r.Method = std::string(http3::FieldValue(fields, ":method").value_or(""));
  r.Path = std::string(http3::FieldValue(fields, ":path").value_or(""));
  r.Authority = std::string(http3::FieldValue(fields, ":authority").value_or(""));
  for (const http3::HeaderField& f : fields) r.Headers.emplace_back(f.name, f.value);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<h3Listener>> h3Listener::Start(Server& s, const netip::AddrPort& at) {
  quic::Config config;
  config.TLS.Creds = s.options().Certificate;
  config.TLS.NextProtos = {"h3"};
  config.TLS.Tickets = s.tls_.Tickets;
  config.MaxIncomingBidiStreams = 16;
  auto l = quic::Listener::Listen(at, config);
  if (!l) return base::Fail(l.error());
  std::unique_ptr<h3Listener> h(new h3Listener(s, std::move(*l)));
  // The thread starts once the listener is fully built, because acceptLoop() uses its members at
  // once.
  h->acceptor_ = std::jthread([p = h.get()] { p->acceptLoop(); });
  return h;
}

h3Listener::~h3Listener() {
  Close();
}

void h3Listener::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept(base::Context::Background());
    if (!c) return;  // closed
    std::lock_guard lock(mu_);
    // Close() has already taken the worker list, so a worker added now would not be joined by it.
    if (closed_) return;
    // Erasing a worker joins its thread; done is set as the thread's last step, so this hardly
    // blocks. Finished workers stay listed until the next connection or Close().
    std::erase_if(workers_, [](worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<quic::Conn> qc = std::move(*c);
    workers_.push_back(worker{std::jthread([this, done, qc] {
                                serve(qc);
                                done->store(true);
                              }),
                              done});
  }
}

void h3Listener::serve(std::shared_ptr<quic::Conn> qc) {
  const Options& opt = s_.options();
  http3::Settings settings;
  settings.EnableConnectProtocol = opt.ExtendedConnect;
  settings.H3Datagram = opt.H3Datagrams;
  auto h3 = http3::Conn::Server(qc, settings);
  if (!h3) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRequestTimeout);
  auto stream = (*h3)->AcceptRequest(ctx);
  cancel();
  if (!stream) return;
  http3::Stream& st = **stream;
  auto fields = st.Headers(base::Context::Background());
  if (!fields) return;
  Request req = toRequest(*fields);
  // Recorded before the decision, so refused requests are recorded too.
  s_.recordRequest(req);

  // Zero means accepted and is sent as 200; any other value is the refusal's status.
  int status = 0;
  if (req.Method != "CONNECT" || http3::FieldValue(*fields, ":protocol") != "connect-ip") {
    status = 400;
  } else {
    status = s_.decide(req);
  }
  std::vector<http3::HeaderField> response{{":status", std::to_string(status ? status : 200)}};
  if (status == 0 && !opt.CapsuleProtocol.empty()) {
    response.push_back({"capsule-protocol", opt.CapsuleProtocol});
  }
  if (status != 0 && opt.RefuseStatus != 0 && !opt.MovedURL.empty()) {
    response.push_back({"connect-ip-moved", opt.MovedURL});
  }
  if (!st.WriteHeaders(response, status != 0)) return;
  if (status != 0) {
    // Let the client read the answer and hang up.
    auto [linger, stop] = base::WithTimeout(base::Context::Background(), kLinger);
    (void)(*h3)->Done().Wait(linger);
    stop();
    return;
  }

  auto t = s_.newTunnel(st);
  t->setPacketSender([&st](std::span<const std::uint8_t> packet) {
    return st.SendDatagram(kPacketContext, packet);
  });
  // Declared after the tunnel and stream it uses, so it is joined before they go away. It ends
  // only when ReceiveDatagram fails, which is why the stream is closed before this function
  // returns.
  std::jthread datagrams([&st, t] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = st.ReceiveDatagram(buf);
      if (!n) return;
      std::span<const std::uint8_t> d(buf.data(), std::min(*n, buf.size()));
      auto context = varint::Decode(d);
      // A datagram with an unreadable or other context ID is skipped without ending the tunnel.
      if (!context || context->value != 0) continue;
      // The packet starts after the ID's encoded length, not at a fixed offset: a varint can hold
      // 0 in one byte (00) or in two (40 00).
      t->onPacket(d.subspan(context->length), st.DatagramWaiting(kPacketContext));
    }
  });
  net::BufReader r(st, 4096);
  (void)s_.runTunnel(t, r);
  (void)st.Close();
}

void h3Listener::Close() {
  std::vector<worker> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The workers are moved out and joined without the lock, because acceptLoop() may need mu_
    // before it can see closed_ and return.
    workers = std::move(workers_);
  }
  // Every connection ends with the endpoint, which ends every task.
  listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  workers.clear();  // joins
}

}  // namespace connectipserver
