// One connection's ngtcp2 state, driven by its endpoint's loop thread.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>

#include "base/fmt.h"
#include "quic/endpoint.h"

namespace quic {

const base::Error kIdleTimeout("quic: idle timeout");
const base::Error kHandshakeTimeout("quic: handshake timeout");
const base::Error kUnreachable("quic: the server is unreachable");

namespace {

// Reports of an unreachable server, with no packet from it in between, that
// end a connection. Each of them answers a packet sent (a keep-alive, a
// retransmission, data), so the count is reached within seconds.
constexpr int kUnreachableReports = 3;
// Length of the connection IDs this side issues.
constexpr std::size_t kCIDLen = 18;
// Bytes of a short-header packet around a DATAGRAM frame at worst: the first
// byte, the longest connection ID, the longest packet number, the AEAD tag,
// then the frame's type and a two-byte length.
constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;
// Packets written in one go before the loop looks at the socket again.
constexpr std::size_t kMaxBurst = 64;

// The user pointer is the `this` that init() passes when it creates the ngtcp2 connection, so a
// connState must stay at its address.
connState* stateOf(void* user) {
  return static_cast<connState*>(user);
}

void randomBytes(std::uint8_t* dest, std::size_t n) {
  // gnutls_rnd only fails when the system's generator does; ngtcp2 has no
  // way to take an error here.
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
}

void onRand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) {
  randomBytes(dest, n);
}

std::vector<std::uint8_t> cidBytes(const ngtcp2_cid& cid) {
  return std::vector<std::uint8_t>(cid.data, cid.data + cid.datalen);
}

// ngtcp2 calls this for a further connection ID of this side and sets its length. A server's ID is
// routed at once, because the peer may address packets to it as soon as it learns of it; a
// client's is not.
int onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  connState* c = stateOf(user);
  if (c->server) {
    c->cids.push_back(cidBytes(*cid));
    c->ep->route(c->cids.back(), c);
  }
  return 0;
}

// The counterpart of onNewCID: a retired ID leaves both the endpoint's routes and cids, so the two
// stay in step.
int onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  connState* c = stateOf(user);
  if (c->server) {
    auto id = cidBytes(*cid);
    c->ep->unroute(id);
    std::erase(c->cids, id);
  }
  return 0;
}

int onHandshakeCompleted(ngtcp2_conn*, void* user) {
  stateOf(user)->onHandshake();
  return 0;
}

int onStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                 const std::uint8_t* data, std::size_t len, void* user, void*) {
  connState* c = stateOf(user);
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  // handlerMu is held through the handler's call, so the handler cannot be exchanged in the middle
  // of it. The data belongs to ngtcp2 and is valid only during this callback: a handler gets a
  // view of it, while the pending list needs a copy.
  std::lock_guard lock(c->handlerMu);
  if (c->handler) {
    c->handler->OnStreamData(id, std::span(data, len), fin);
  } else {
    c->pending.push_back(pendingEvent{pendingEvent::kData, id, {data, data + len}, fin, 0, {}});
  }
  return 0;
}

int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
            void*) {
  connState* c = stateOf(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  sendStream& s = it->second;
  const std::uint64_t upto = offset + len;
  // base is the stream offset of the first byte kept. A chunk goes once it is acknowledged in
  // full, since ngtcp2 may read its memory again to retransmit. With base 0 and chunks of 1000 and
  // 500 bytes, an acknowledgement up to 1200 drops the first and moves base to 1000; the second,
  // ending at 1500, stays.
  while (!s.chunks.empty() && s.base + s.chunks.front().size() <= upto) {
    s.base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  return 0;
}

int onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
  // Nothing will be sent again on a closed stream, so its chunks go too, acknowledged or not.
  stateOf(user)->streams.erase(id);
  return 0;
}

int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                  void*) {
  stateOf(user)->deliver(pendingEvent{pendingEvent::kReset, id, {}, false, code, {}});
  return 0;
}

int onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  connState* c = stateOf(user);
  // ngtcp2 answers with a reset of its own; nothing queued will go out.
  c->streams.erase(id);
  c->deliver(pendingEvent{pendingEvent::kStopSending, id, {}, false, code, {}});
  return 0;
}

int onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  connState* c = stateOf(user);
  std::lock_guard lock(c->handlerMu);
  if (c->handler) c->handler->OnDatagram(std::span(data, len));
  return 0;
}

int onExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  connState* c = stateOf(user);
  // Undoes the mark that flush() sets when the peer's stream window is used up, so that its search
  // considers the stream again.
  if (auto it = c->streams.find(id); it != c->streams.end()) it->second.blocked = false;
  return 0;
}

base::Error closeError(const ngtcp2_connection_close_error& ce, bool remote) {
  const bool app = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  std::string msg = remote ? "quic: closed by the peer" : "quic: closed";
  // Code 0 is left out of the text but kept in the detail. An application code of 0x10 with reason
  // bye reads: quic: closed by the peer: application error 0x10: "bye".
  if (ce.error_code != 0) {
    msg += base::Sprintf(": %s error %#x", app ? "application" : "transport", ce.error_code);
  }
  if (!reason.empty()) msg += ": " + base::Quote(reason);
  return base::Error::WithDetail(msg, CloseError{app, ce.error_code, reason, remote});
}

}  // namespace

// Nanoseconds of a clock that never goes back, as ngtcp2 requires. Timestamps given to a
// connection have to come from this same clock, or its timers and round-trip estimates go wrong.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

connState::~connState() {
  // end() deletes conn and sets it to null, so this is for a connection that never went through
  // end().
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

// Needs remote and the endpoint's local address set beforehand, as the path is built from them.
// originalDCID is read on a server only; Dial passes null.
base::Result<void> connState::init(const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                                   const ngtcp2_cid* originalDCID, std::uint32_t version) {
  auto session = server ? tlsSession::Server(config.TLS) : tlsSession::Client(config.TLS);
  if (!session) return base::Fail(session.error());
  tls = std::move(*session);

  // Zeroed first, so a callback that is not set below is null, which ngtcp2 takes as not provided.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.remove_connection_id = onRemoveCID;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCID;
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_stream_data = onStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.stream_stop_sending = onStopSending;
  cb.recv_datagram = onDatagram;
  cb.extend_max_stream_data = onExtendStreamData;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // Every packet has the configured size; no path MTU discovery beyond it.
  settings.max_tx_udp_payload_size = config.PacketSize;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.StreamWindow;
  params.initial_max_stream_data_bidi_remote = config.StreamWindow;
  params.initial_max_stream_data_uni = config.StreamWindow;
  params.initial_max_data = config.ConnectionWindow;
  params.initial_max_streams_bidi = config.MaxIncomingBidiStreams;
  params.initial_max_streams_uni = config.MaxIncomingUniStreams;
  // ngtcp2 counts durations in nanoseconds: the default of 30000 ms becomes 30,000,000,000.
  params.max_idle_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.IdleTimeout).count();
  // Announces to the peer how large a DATAGRAM frame it may send; 0 tells it to send none.
  params.max_datagram_frame_size = config.EnableDatagrams ? 65535 : 0;
  // What one receive slot of the endpoint holds.
  params.max_udp_payload_size = kMaxUDPPayload;
  if (server) {
    params.original_dcid = *originalDCID;
    params.stateless_reset_token_present = 1;
    randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  }

  // The path holds pointers to the two address members, not copies of them, so they have to live
  // as long as the path is in use.
  path.local.addr = &localAddr.sa;
  path.local.addrlen = toSockaddr(ep->local, localAddr);
  path.remote.addr = &remoteAddr.sa;
  path.remote.addrlen = toSockaddr(remote, remoteAddr);

  int rv = server ? ngtcp2_conn_server_new(&conn, dcid, scid, &path, version, &cb, &settings,
                                           &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, dcid, scid, &path, version, &cb, &settings,
                                           &params, nullptr, this);
  if (rv != 0) return base::Fail(base::Errorf("quic: %s", ngtcp2_strerror(rv)));
  // Follows the creation of conn, as the TLS session is tied to an existing ngtcp2 connection.
  tls->attach(conn);
  if (config.KeepAlive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, std::chrono::duration_cast<std::chrono::nanoseconds>(config.KeepAlive).count());
  }
  if (server) {
    cids.push_back(cidBytes(*scid));
    // A client addresses its first packets to the ID it made up itself, until it learns the
    // server's own, so both belong to this connection.
    cids.push_back(cidBytes(*originalDCID));
  }
  return base::Ok();
}

// Runs inside an ngtcp2 callback, during read(). It stores what the accessors of Conn return
// before it tells anyone that the handshake is done.
void connState::onHandshake() {
  alpn = tls->alpn();
  resumed = tls->resumed();
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  peerMaxDatagramFrame = rp != nullptr ? rp->max_datagram_frame_size : 0;
  std::size_t max = 0;
  // The 3 bytes are the frame's type and two-byte length, which the peer's limit includes; the
  // tests before the subtractions keep them from wrapping around. With packets of 1350 bytes and
  // an overhead of 1+20+4+16+1+2 = 44, 1306 remain; a peer limit of 65535 leaves 65532, so max is
  // 1306.
  if (config.EnableDatagrams && peerMaxDatagramFrame > 3 && config.PacketSize > kDatagramOverhead) {
    max = std::min<std::uint64_t>(config.PacketSize - kDatagramOverhead, peerMaxDatagramFrame - 3);
  }
  maxDatagram.store(max);
  if (server) ep->handshakeDone(this);
  // Without an agreed protocol the signal stays open, and read() ends the connection once ngtcp2
  // has returned. Calling end() here would delete conn while ngtcp2 is still using it.
  if (!server && !config.TLS.NextProtos.empty() && alpn.empty()) return;  // ended after the read
  // Set before the signal closes, because Dial reads it as soon as it wakes.
  established = true;
  handshake.Close();
}

void connState::deliver(pendingEvent e) {
  std::lock_guard lock(handlerMu);
  if (handler == nullptr) {
    // Keeps the order of arrival; SetHandler replays the list through this same method.
    pending.push_back(std::move(e));
    return;
  }
  switch (e.kind) {
    // Reached by replay only: onStreamData calls a handler that is set directly.
    case pendingEvent::kData:
      handler->OnStreamData(e.id, e.data, e.fin);
      break;
    case pendingEvent::kReset:
      handler->OnStreamReset(e.id, e.code);
      break;
    case pendingEvent::kStopSending:
      handler->OnStopSending(e.id, e.code);
      break;
    case pendingEvent::kClosed:
      handler->OnClosed(*e.err);
      break;
  }
}

void connState::send(std::span<const std::uint8_t> packet) {
  ep->sendPacket(remote, packet);
}

void connState::read(const ngtcp2_path& from, std::span<const std::uint8_t> packet,
                     ngtcp2_tstamp ts) {
  // end() has deleted conn by then, and packets may still arrive for it.
  if (ended) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &from, &pi, packet.data(), packet.size(), ts);
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  if (rv == 0) {
    // A packet that was processed proves the server reachable, so the count of reports starts
    // over.
    unreachable = 0;
    if (!server && ngtcp2_conn_get_handshake_completed(conn) && !handshake.IsClosed()) {
      // The server agreed on none of the application protocols offered.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, 120, nullptr, 0);
      end(base::Error("quic: tls handshake: no application protocol agreed"), &ce);
    }
    return;
  }
  switch (rv) {
    // The peer has closed the connection. The error is made from its close frame, and the null
    // argument keeps end() from answering, which a draining connection must not do.
    case NGTCP2_ERR_DRAINING:
      ngtcp2_conn_get_connection_close_error(conn, &ce);
      end(closeError(ce, true), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      end(base::Error("quic: connection dropped"), nullptr);
      return;
    // The peer gets the TLS alert, while the local error carries the TLS session's own account of
    // the failure.
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ce, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      end(base::Errorf("quic: %w", tls->failure(rv)), &ce);
      return;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
      end(base::Errorf("quic: %s", ngtcp2_strerror(rv)), &ce);
      return;
  }
}

// Clients only: the count is raised after the tests for ended and server. The first two reports in
// a row return, the third ends the connection.
void connState::pathError(const base::Error& e) {
  // One report may be stale or forged (ICMP is not authenticated); reports
  // that keep coming while nothing arrives from the server mean it is gone.
  if (ended || server || ++unreachable < kUnreachableReports) return;
  // Wraps both errors, so a caller can match kUnreachable and still find the system's report.
  end(base::Errorf("%w: %w", kUnreachable, e), nullptr);
}

void connState::onExpiry(ngtcp2_tstamp ts) {
  if (ended) return;
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv == 0) return;
  // Both timeouts end the connection without a close packet; other errors are reported to the
  // peer.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(kIdleTimeout, nullptr);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(kHandshakeTimeout, nullptr);
  } else {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    end(base::Errorf("quic: %s", ngtcp2_strerror(rv)), &ce);
  }
}

void connState::takeQueued() {
  if (ended) return;
  std::vector<std::pair<std::int64_t, std::size_t>> credit;
  {
    std::lock_guard lock(mu);
    // In the usual case a swap keeps the lock short; otherwise the new datagrams go behind the
    // older ones, which preserves their order. outstanding stays as it is, since they still await
    // sending.
    if (datagrams.empty()) {
      datagrams.swap(queue);
    } else {
      for (auto& d : queue) datagrams.push_back(std::move(d));
      queue.clear();
    }
    // Taken out under the lock and applied after it, so that threads calling Consume do not wait
    // for ngtcp2.
    credit.swap(consumed);
  }
  for (auto [id, n] : credit) {
    // A stream that is gone takes no credit; the connection's still does.
    (void)ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
}

void connState::queueWrite(std::int64_t id, std::vector<std::uint8_t> data, bool fin) {
  if (ended) return;
  // The first write to a stream creates its entry. If ngtcp2 no longer knows the stream, flush()
  // finds that out and erases the entry again.
  sendStream& s = streams[id];
  // Data after the end of the stream is dropped.
  if (s.fin) return;
  s.end += data.size();
  // An empty write stores no chunk, yet with fin set it still makes flush() send the end of the
  // stream.
  if (!data.empty()) s.chunks.push_back(std::move(data));
  s.fin = fin;
}

void connState::resetStream(std::int64_t id, std::uint64_t code) {
  if (ended) return;
  // Queued data is discarded first, so flush() does not try to write to a stream that is shut
  // down.
  streams.erase(id);
  (void)ngtcp2_conn_shutdown_stream(conn, id, code);
}

// Fills packets with datagrams first, then with stream data, then with whatever ngtcp2 itself has
// to send. With the MORE flags, NGTCP2_ERR_WRITE_MORE means that the packet in buf is still open:
// the loop goes round to add another frame, and until a packet is complete the same buf has to be
// passed again.
void connState::flush(ngtcp2_tstamp ts) {
  if (ended) return;
  std::vector<std::uint8_t> buf(config.PacketSize);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t sentDatagrams = 0;
  std::vector<std::vector<std::uint8_t>> used;

  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // A quantum of 13500 bytes with packets of 1350 allows 10 in this call. The lower bound of 1
  // lets a small quantum still make progress.
  const std::size_t maxPackets = std::clamp<std::size_t>(quantum / config.PacketSize, 1, kMaxBurst);
  // packets has no increment here, because a round that only adds a frame or drops an entry
  // completes none.
  for (std::size_t packets = 0; packets < maxPackets && !ep->sendBlocked();) {
    ngtcp2_ssize n;
    if (!datagrams.empty()) {
      ngtcp2_vec v{datagrams.front().data(), datagrams.front().size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // If the datagram is not accepted, for want of room or of congestion window, it stays at the
      // front for a later round.
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Sent, or one the peer cannot take (it is dropped, as datagrams may be).
        used.push_back(std::move(datagrams.front()));
        datagrams.pop_front();
        ++sentDatagrams;
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      // Picks a stream with unsent bytes, or one that has just its end left to announce.
      auto it = std::find_if(streams.begin(), streams.end(), [](const auto& e) {
        const sendStream& s = e.second;
        return !s.blocked && (s.sent < s.end || (s.fin && !s.finSent));
      });
      if (it != streams.end()) {
        sendStream& s = it->second;
        ngtcp2_vec vecs[16];
        std::size_t nvecs = 0;
        // Collects the unsent part, skipping bytes sent but not yet acknowledged. With base 1000,
        // sent 1200 and chunks of 500 and 300 bytes, the first chunk ends at 1500 and gives its
        // last 300 bytes; the second gives all 300.
        std::uint64_t at = s.base;
        for (auto& chunk : s.chunks) {
          if (nvecs == std::size(vecs)) break;
          const std::uint64_t chunkEnd = at + chunk.size();
          if (chunkEnd > s.sent) {
            const std::size_t skip = s.sent > at ? std::size_t(s.sent - at) : 0;
            vecs[nvecs++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          }
          at = chunkEnd;
        }
        // False when the 16 vectors ran out before the last chunk. FIN must not be set then, as it
        // would end the stream ahead of data still queued.
        const bool all = at == s.end;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (all && s.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize written = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &written, flags,
                                      it->first, vecs, nvecs, ts);
        // A negative value means that no frame of this stream went into the packet; 0 can be a
        // frame that carries only the FIN. The bytes count as sent now, but their chunks stay
        // until onAcked releases them.
        if (written >= 0) {
          s.sent += std::uint64_t(written);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.end) s.finSent = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Without this mark the search would find the same stream again and the loop would not
          // advance; onExtendStreamData lifts it.
          s.blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          streams.erase(it);
          continue;
        }
      } else {
        // With no datagram or stream data left, this finishes a packet left open by the MORE
        // flags, or writes acknowledgements, handshake data and the like.
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), ts);
      }
    }
    if (n < 0) {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, int(n), nullptr, 0);
      end(base::Errorf("quic: %s", ngtcp2_strerror(int(n))), &ce);
      return;
    }
    // Nothing to send, or the congestion window or pacing forbids it for now.
    if (n == 0) break;
    send(std::span(buf.data(), std::size_t(n)));
    ++packets;
  }
  // Called once after the burst: ngtcp2 works out from it when pacing allows the next one.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (sentDatagrams > 0) {
    {
      std::lock_guard lock(mu);
      // min keeps the unsigned counter from wrapping below zero. The spare list is capped, so
      // buffers beyond that are freed with used.
      outstanding -= std::min(outstanding, sentDatagrams);
      for (auto& b : used) {
        if (spare.size() >= kMaxQueuedDatagrams) break;
        spare.push_back(std::move(b));
      }
    }
    space.notify_all();
  }
}

// Must not run inside an ngtcp2 callback, because it deletes conn. The first reason wins, as later
// calls return at once. A null close means that the peer is told nothing.
void connState::end(base::Error why, const ngtcp2_connection_close_error* close) {
  if (ended) return;
  // Set before the handler hears of the end, so that work reaching this connection from now on is
  // turned away.
  ended = true;
  if (close != nullptr && conn != nullptr && !ngtcp2_conn_is_in_draining_period(conn)) {
    std::vector<std::uint8_t> buf(config.PacketSize);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                        close, now());
    if (n > 0) send(std::span(buf.data(), std::size_t(n)));
  }
  deliver(pendingEvent{pendingEvent::kClosed, 0, {}, false, 0, why});
  {
    std::lock_guard lock(mu);
    // Set before the notify below and before done closes: a woken sender returns this error, and
    // whoever waited for done finds it in Err().
    err = why;
    queue.clear();
    outstanding = 0;
  }
  space.notify_all();
  streams.clear();
  datagrams.clear();
  ep->connEnded(this);
  if (conn != nullptr) {
    // Deleted before the TLS session that was attached to it is released.
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  tls.reset();
  // Releases a Dial that is still waiting; with established false, it returns the error stored
  // above.
  handshake.Close();
  // Last of all, because Close() waits for this signal and its caller may then let go of the
  // connection.
  done.Close();
}

void connState::closeLocally(std::uint64_t code, std::string reason) {
  if (ended) return;
  // What was written before the close goes out first, as far as the
  // congestion window lets it.
  takeQueued();
  // A single call, so a long queue may not go out in full. It can end the connection itself when a
  // write fails, hence the second test of ended.
  flush(now());
  if (ended) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  end(net::kClosed, &ce);
}

}  // namespace quic
