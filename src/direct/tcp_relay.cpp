#include <algorithm>

#include "direct/core.h"
#include "direct/tcp.h"
#include "direct/tcp_conn.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace direct {
namespace {

// How a relay task ended.
enum class ending { clean, failed, closed };

// The reader starts with a small buffer and doubles it while reads fill it,
// up to RelayBuffer: idle connections stay small.
constexpr std::size_t kFirstRead = 4096;

tcpTable& table() {
  return core::get().tcp();
}

bool isClosed(tcpConn& c) {
  std::lock_guard lock(c.mu);
  return c.closed;
}

// Feeds the destination's bytes into lwIP as far as its send buffer allows;
// sends our FIN once the destination has finished and all is handed over.
void pumpDown(const std::shared_ptr<tcpConn>& c) {
  if (c->pcb == nullptr) return;
  bool full;
  {
    std::lock_guard lock(c->mu);
    full = c->downFull;
  }
  if (full) {
    // `down` belongs to the stack thread while it is full.
    while (c->downOff < c->downLen) {
      std::size_t n = std::min<std::size_t>({c->downLen - c->downOff, tcp_sndbuf(c->pcb), 0xffff});
      if (n == 0) break;
      u8_t flags = TCP_WRITE_FLAG_COPY;
      if (c->downOff + n < c->downLen) flags |= TCP_WRITE_FLAG_MORE;
      err_t err = tcp_write(c->pcb, c->down.data() + c->downOff, static_cast<u16_t>(n), flags);
      if (err == ERR_MEM) break;  // the send queue is full: the sent callback resumes
      if (err != ERR_OK) {
        // Possibly inside an lwIP callback: the abort waits for the flush.
        c->abortPending = true;
        table().dirty(c);
        return;
      }
      c->downOff += n;
      c->output = true;
    }
    if (c->downOff == c->downLen) {
      {
        std::lock_guard lock(c->mu);
        c->downFull = false;
      }
      c->cv.notify_all();
      full = false;
    }
    table().dirty(c);
  }
  if (c->destFin && !full && !c->finSent && tcp_shutdown(c->pcb, 0, 1) == ERR_OK) {
    c->finSent = true;
    table().dirty(c);
  }
}

err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  if (arg == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  auto c = static_cast<tcpConn*>(arg)->shared_from_this();
  if (p == nullptr) {
    c->appFin = true;
  } else if (isClosed(*c)) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  } else {
    c->held.push_back(p);
  }
  pumpUp(c);
  return ERR_OK;
}

err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
  if (arg != nullptr) pumpDown(static_cast<tcpConn*>(arg)->shared_from_this());
  return ERR_OK;
}

// The writer wrote `n` bytes: lwIP may take as many more from the application.
void upWritten(const std::shared_ptr<tcpConn>& c, std::size_t n) {
  if (c->pcb != nullptr && !c->appFin) {
    while (n > 0) {
      auto step = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
      tcp_recved(c->pcb, step);
      n -= step;
    }
  }
  pumpUp(c);
}

void writerEnded(const std::shared_ptr<tcpConn>& c, ending how) {
  c->writerDone = true;
  if (how == ending::failed) abortConn(c);
  table().dirty(c);
}

void readerEnded(const std::shared_ptr<tcpConn>& c, ending how) {
  c->readerDone = true;
  if (how == ending::clean) {
    c->destFin = true;
    pumpDown(c);
  } else if (how == ending::failed) {
    abortConn(c);  // the destination reset: so is the application
  }
  table().dirty(c);
}

// Application to destination: writes what the stack thread put into `up`,
// then half-closes the destination after the application's FIN.
void writer(const std::shared_ptr<tcpConn>& c) {
  std::vector<std::uint8_t> chunk;
  ending how = ending::closed;
  for (;;) {
    {
      std::unique_lock lock(c->mu);
      c->cv.wait(lock, [&] { return c->closed || !c->up.empty() || c->upEOF; });
      if (c->closed) break;
      if (c->up.empty()) {
        lock.unlock();
        auto* h = dynamic_cast<net::HalfCloser*>(c->out.get());
        (void)(h ? h->CloseWrite() : c->out->Close());
        how = ending::clean;
        break;
      }
      chunk.swap(c->up);
    }
    if (!c->out->Write(chunk)) {
      how = isClosed(*c) ? ending::closed : ending::failed;
      break;
    }
    std::size_t n = chunk.size();
    chunk.clear();
    core::get().post([c, n] { upWritten(c, n); });
  }
  core::get().post([c, how] { writerEnded(c, how); });
}

// Destination to application: reads into `down` whenever the stack thread
// has taken what was there.
void reader(const std::shared_ptr<tcpConn>& c, std::size_t cap) {
  std::size_t size = std::min(kFirstRead, cap);
  ending how = ending::closed;
  for (;;) {
    {
      std::unique_lock lock(c->mu);
      c->cv.wait(lock, [&] { return c->closed || !c->downFull; });
      if (c->closed) break;
    }
    if (c->down.size() != size) c->down.resize(size);
    auto n = c->out->Read(c->down);
    if (!n) {
      if (isClosed(*c)) break;
      how = n.error().Is(net::kEOF) ? ending::clean : ending::failed;
      break;
    }
    if (*n == size) size = std::min(size * 2, cap);
    {
      std::lock_guard lock(c->mu);
      if (c->closed) break;
      c->downLen = *n;
      c->downOff = 0;
      c->downFull = true;
    }
    core::get().post([c] { pumpDown(c); });
  }
  core::get().post([c, how] { readerEnded(c, how); });
}

}  // namespace

void startRelay(const std::shared_ptr<tcpConn>& c) {
  tcp_recv(c->pcb, onRecv);
  tcp_sent(c->pcb, onSent);
  tcp_nagle_disable(c->pcb);
  std::size_t cap = static_cast<std::size_t>(c->nic->limits.relayBuffer);
  c->tasks = true;
  bool w = core::get().spawn([c] { writer(c); });
  bool r = core::get().spawn([c, cap] { reader(c, cap); });
  // Only while the stack stops may a task not start; stopping then aborts
  // the pcb.
  if (!w) c->writerDone = true;
  if (!r) c->readerDone = true;
  if (!w || !r) markClosed(c);
}

void pumpUp(const std::shared_ptr<tcpConn>& c) {
  std::size_t cap = static_cast<std::size_t>(c->nic->limits.relayBuffer);
  bool changed = false;
  {
    std::lock_guard lock(c->mu);
    if (c->closed) return;
    while (!c->held.empty() && c->up.size() < cap) {
      pbuf*& q = c->held.front();
      std::size_t n = std::min<std::size_t>(q->len, cap - c->up.size());
      auto* data = static_cast<const std::uint8_t*>(q->payload);
      c->up.insert(c->up.end(), data, data + n);
      q = pbuf_free_header(q, static_cast<u16_t>(n));
      if (q == nullptr) c->held.pop_front();
      changed = true;
    }
    if (c->held.empty() && c->appFin && !c->upEOF) {
      c->upEOF = true;
      changed = true;
    }
  }
  if (changed) {
    c->wake = true;
    table().dirty(c);
  }
}

void markClosed(const std::shared_ptr<tcpConn>& c) {
  {
    std::lock_guard lock(c->mu);
    if (c->closed) return;
    c->closed = true;
  }
  c->cv.notify_all();
  if (c->out) (void)c->out->Close();
  for (pbuf* p : c->held) pbuf_free(p);
  c->held.clear();
  if (c->listening) {
    c->listening = false;
    table().releaseListener(c->key.dst.Port());
  }
  table().dirty(c);
}

void abortConn(const std::shared_ptr<tcpConn>& c) {
  // lwIP resets the application and frees the pcb, which calls pcbGone.
  if (c->pcb != nullptr) tcp_abort(c->pcb);
  markClosed(c);
}

void pcbGone(const std::shared_ptr<tcpConn>& c) {
  c->pcb = nullptr;
  // Both sides finished: the relay may still be writing the last bytes to
  // the destination. Anything else is a reset or a handshake that failed.
  if (c->appFin && c->finSent) {
    table().dirty(c);
  } else {
    markClosed(c);
  }
}

void closeGracefully(const std::shared_ptr<tcpConn>& c) {
  if (c->pcb == nullptr || !c->tasks || !c->writerDone || !c->readerDone || !c->finSent ||
      !c->appFin || isClosed(*c)) {
    return;
  }
  tcp_pcb* pcb = std::exchange(c->pcb, nullptr);
  bindPcb(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  markClosed(c);
}

}  // namespace direct
