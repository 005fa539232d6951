// The TUN device: the virtual layer-3 adapter a tunnel's packets enter and
// leave the system through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tun {

// "the device's queue is full": the system did not take a packet written to
// the device, which is dropped as a full link would drop it.
extern const base::Error kQueueFull;

// Writes packets to one queue for one writing task. Where the device takes
// super-packets it joins consecutive TCP segments of one flow into one write;
// everywhere else each packet is written alone at once.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes one packet (copied before returning). It may be held back to join
  // the packets after it, so call Flush before waiting for more. Returns how
  // many packets the writes made during the call lost (the system refused
  // them: a full queue, a closed device).
  virtual std::size_t Add(std::span<const std::uint8_t> packet) = 0;
  // Writes what is held back; returns how many packets that lost.
  virtual std::size_t Flush() = 0;
};

// How a device moves packets, for logs.
struct Offloads {
  // The system hands over TCP super-packets, which reads cut into packets,
  // and takes joined ones (the Writer); without it one packet per call.
  bool Segmentation = false;
  bool UDP = false;  // UDP super-packets too
  // What the system handed over that could not be cut into packets within
  // the MTU, dropped as a link would drop it.
  std::uint64_t Dropped = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // Waits for the next IP packet from the system and copies it into buf (cut
  // to buf's size); returns the bytes copied.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Hands one IP packet to the system. A packet the system has no room for
  // fails with kQueueFull and is not retried.
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // A writer for this queue, for one task at a time; by default one that
  // writes each packet alone with Write.
  virtual std::unique_ptr<Writer> NewWriter();
  // The offloads in use on the device (every queue), by default none.
  virtual tun::Offloads Offloads() { return {}; }
  // The adapter's name.
  virtual std::string Name() = 0;
  // Removes the adapter; blocked and later reads and writes fail with the
  // closed error. Later calls do nothing.
  virtual base::Result<void> Close() = 0;
};

// A device with more than one queue, each read and written on its own.
class MultiQueue {
 public:
  // The queues; the first is the one packets for the system are written to.
  virtual std::vector<Device*> Queues() = 0;

 protected:
  ~MultiQueue() = default;
};

// The device's queues: those of a MultiQueue device, otherwise the device
// itself as its one queue.
std::vector<Device*> Queues(Device& dev);

// Receives one packet; the bytes are valid only during the call and may be
// changed in place.
using PacketFunc = std::function<void(std::span<std::uint8_t> packet)>;

// Reads packets from `queue` one at a time into one reused 65535-byte buffer
// and passes each to onPacket, until a read fails; returns that error.
// `sizeHint` and `onMalformed` are for devices that read batches; the
// single-packet loop does not use them.
base::Error ReadPackets(Device& queue, std::size_t sizeHint, const PacketFunc& onPacket,
                        const PacketFunc& onMalformed);

}  // namespace tun
