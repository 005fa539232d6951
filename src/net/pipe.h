// An in-memory, full-duplex connection pair with deadlines: what one end
// writes the other reads, in order. Tests use it to stand in for a network
// connection; it behaves like one (blocking, deadlines, closing from any
// thread) without touching the network.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/error.h"
#include "net/conn.h"

namespace net {

// "broken pipe": a write to a pipe whose other end is closed.
extern const base::Error kBrokenPipe;

// Two connected ends. Each direction buffers up to `capacity` bytes; a writer
// blocks while the buffer is full. Close on one end makes its own calls fail
// with kClosed, the other end's reads return the buffered bytes and then kEOF,
// and the other end's writes fail with kBrokenPipe.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(std::size_t capacity = 65536);

}  // namespace net
