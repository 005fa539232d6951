// One relayed TCP connection, from its first SYN to the end of its relay,
// and the relay's steps (tcp_relay.cpp).
//
// The stack thread owns the lwIP side; two tasks move the bytes: the writer
// takes what the application sent (`up`) and writes it to the outbound
// connection, the reader reads the destination's bytes into `down`, which
// the stack thread then feeds into lwIP. lwIP's receive window is opened
// only for bytes the writer has written, and the reader reads again only
// once `down` has been taken, so each side pushes back on the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "direct/classify.h"
#include "direct/link.h"
#include "direct/tcp.h"
#include "net/conn.h"

struct pbuf;
struct tcp_pcb;

namespace direct {

enum class tcpState {
  dialing,    // the SYN is held while the outbound connection is made
  accepting,  // the dial worked; lwIP is handed the SYN
  handshake,  // lwIP answered SYN-ACK and waits for the final ACK
  relaying,   // accepted: the relay runs
};

struct tcpConn : std::enable_shared_from_this<tcpConn> {
  tcpKey key;
  std::string dst;  // the destination as text, for Dial and the log
  std::shared_ptr<link> nic;

  // Stack thread only.
  tcpState state = tcpState::dialing;
  pbuf* syn = nullptr;     // the held SYN
  std::uint32_t isn = 0;   // the application's initial sequence number
  tcp_pcb* pcb = nullptr;  // absent before the handshake and once lwIP let go
  bool listening = false;  // holds a reference on the port's listener
  std::deque<pbuf*> held;  // from the application, not yet moved to `up`
  bool appFin = false;     // the application finished sending
  bool destFin = false;    // the destination finished sending
  bool finSent = false;    // our FIN to the application is queued
  bool tasks = false;      // the relay tasks were started
  bool writerDone = false;
  bool readerDone = false;
  bool output = false;        // lwIP has data queued to send at the flush
  bool wake = false;          // the writer has new data to be woken for
  bool queued = false;        // in the table's dirty list
  bool abortPending = false;  // to be aborted at the flush
  packetInfo synInfo;         // what the gate read of the held SYN

  // Shared with the relay tasks, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<net::Conn> out;  // set before the tasks start
  std::vector<std::uint8_t> up;    // bytes for the destination
  bool upEOF = false;              // after `up`, half-close the destination
  std::vector<std::uint8_t> down;  // the reader's buffer
  std::size_t downLen = 0;
  std::size_t downOff = 0;  // how much of `down` lwIP has taken
  bool downFull = false;    // `down` holds bytes for the stack thread
  bool closed = false;      // the relay is over; tasks leave
};

// Registers the relay's lwIP callbacks on the accepted pcb and starts the
// two tasks.
void startRelay(const std::shared_ptr<tcpConn>& c);
// Ends a connection at once: resets the application side when lwIP still
// has it and closes the outbound connection. Never inside an lwIP callback.
void abortConn(const std::shared_ptr<tcpConn>& c);
// lwIP freed the connection's pcb.
void pcbGone(const std::shared_ptr<tcpConn>& c);
// Moves held bytes to the writer and wakes it at the flush.
void pumpUp(const std::shared_ptr<tcpConn>& c);
// Detaches from lwIP and lets it finish the close on its own once both
// directions have ended cleanly.
void closeGracefully(const std::shared_ptr<tcpConn>& c);
// The relay is over: tasks leave, the outbound connection closes, held
// data goes (idempotent; no lwIP calls, so callbacks may use it).
void markClosed(const std::shared_ptr<tcpConn>& c);
// The ext-arg slot through which lwIP tells the stack of a pcb it frees.
std::uint8_t tcpExtArg();
// Points the pcb's callbacks (and its destroy notice) at the connection;
// null detaches them.
void bindPcb(tcp_pcb* pcb, tcpConn* c);

}  // namespace direct
