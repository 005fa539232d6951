#include "tun/tun.h"

namespace tun {

const base::Error kQueueFull("the device's queue is full");

std::vector<Device*> Queues(Device& dev) {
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
