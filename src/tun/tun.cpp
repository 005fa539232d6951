/*
 * Supplies the defaults for devices without batching: a writer that passes each packet straight to
 * Write, a one-element queue list and a single-packet read loop.
 */
#include "tun/tun.h"

namespace tun {

const base::Error kQueueFull("the device's queue is full");

namespace {

class plainWriter final : public Writer {
 public:
  explicit plainWriter(Device& dev) : dev_(dev) {}
  std::size_t Add(std::span<const std::uint8_t> packet) override {
    return dev_.Write(packet) ? 0 : 1;
  }
  std::size_t Flush() override { return 0; }

 private:
  Device& dev_;
};

}  // namespace

std::unique_ptr<Writer> Device::NewWriter() {
  return std::make_unique<plainWriter>(*this);
}

std::vector<Device*> Queues(Device& dev) {
  // A cross-cast: MultiQueue is no base of Device, so it succeeds just for objects deriving from
  // both.
  if (auto* mq = dynamic_cast<MultiQueue*>(&dev)) return mq->Queues();
  return {&dev};
}

base::Error ReadPackets(Device& queue, std::size_t /*sizeHint*/, const PacketFunc& onPacket,
                        const PacketFunc& /*onMalformed*/) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto n = queue.Read(buf);
    if (!n) return n.error();
    onPacket(std::span(buf.data(), *n));
  }
}

}  // namespace tun
