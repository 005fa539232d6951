/*
 * Runs one wintun adapter and its session as a Device. OpenDevice gets the library, OpenWintun
 * creates the adapter, the session and the close event in that order, and the device owns all
 * three from then on. Reads try the receive ring and sleep on two events while it is empty; writes
 * allocate room in the send ring, copy the packet in and send it. Both hold mu_ shared while they
 * touch the session and Close takes it exclusively, so the session does not end under a packet in
 * use.
 */
#include "tun/device_windows.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "base/oserror.h"
#include "base/shared_mutex.h"
#include "net/conn.h"
#include "tun/open.h"

namespace tun {

namespace {

// An error without an OS code gives 0, which lands in the default branch of the callers' switches,
// so the error is passed on unchanged.
int osCode(const base::Error& e) {
  const base::OSError* code = e.As<base::OSError>();
  return code != nullptr ? code->code : 0;
}

class windowsDevice final : public Device {
 public:
  windowsDevice(std::string name, std::unique_ptr<wintun::Adapter> adapter,
                std::unique_ptr<wintun::Session> session, HANDLE closeEv)
      : name_(std::move(name)),
        adapter_(std::move(adapter)),
        session_(std::move(session)),
        closeEv_(closeEv) {
    // The order matters: Read recognises the close event by its index, as WAIT_OBJECT_0 + 1.
    waitOn_[0] = session_->ReadWaitEvent();
    waitOn_[1] = closeEv_;
  }
  ~windowsDevice() override {
    (void)Close();
    // Comes after Close, which still signals this handle.
    CloseHandle(closeEv_);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      std::optional<base::Result<std::size_t>> got = tryRead(buf);
      if (got) return *got;
      // Nothing waiting: sleep until the driver has a packet or Close runs.
      DWORD w = WaitForMultipleObjects(2, waitOn_, FALSE, INFINITE);
      // A Close between the try and the wait ends the session and its event
      // with it: the wait then fails, and the close event says why.
      if (w == WAIT_OBJECT_0 + 1 || WaitForSingleObject(closeEv_, 0) == WAIT_OBJECT_0) {
        return base::Fail(net::kClosed);
      }
      if (w != WAIT_OBJECT_0) {
        return base::Fail(
            base::SystemError("tun: waiting for packets",
                              std::error_code(int(GetLastError()), std::system_category())));
      }
    }
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    // An empty packet succeeds without reaching the ring, on a closed device too.
    if (packet.empty()) return 0;
    // Held until SendPacket is done, because the room allocated below belongs to the session that
    // Close ends.
    std::shared_lock lock(mu_);
    if (closed_) return base::Fail(net::kClosed);
    auto room = session_->AllocateSendPacket(std::uint32_t(packet.size()));
    if (!room) {
      switch (osCode(room.error())) {
        case wintun::kErrorBufferOverflow:
          return base::Fail(kQueueFull);
        case wintun::kErrorHandleEOF:
          return base::Fail(net::kClosed);
        default:
          return base::Fail(room.error());
      }
    }
    std::memcpy(room->data(), packet.data(), packet.size());
    session_->SendPacket(*room);
    return packet.size();
  }

  std::string Name() override { return name_; }

  base::Result<void> Close() override {
    std::call_once(once_, [this] {
      SetEvent(closeEv_);  // wakes blocked reads before the lock waits for them
      std::unique_lock lock(mu_);
      // Set under the exclusive lock, so a call that gets the shared lock afterwards sees it and
      // leaves the ended session alone.
      closed_ = true;
      session_->End();
      adapter_->Close();
    });
    return base::Ok();
  }

 private:
  // A packet, an error, or nothing when no packet is waiting.
  std::optional<base::Result<std::size_t>> tryRead(std::span<std::uint8_t> buf) {
    std::shared_lock lock(mu_);
    if (closed_) return base::Fail(net::kClosed);
    auto p = session_->ReceivePacket();
    if (!p) {
      switch (osCode(p.error())) {
        case wintun::kErrorNoMoreItems:
          return std::nullopt;
        case wintun::kErrorHandleEOF:
          return base::Fail(net::kClosed);
        case wintun::kErrorInvalidData:
          return base::Fail(base::Error("wintun: corrupt ring"));
        default:
          return base::Fail(p.error());
      }
    }
    // A longer packet is cut: 1500 bytes read into a 1000-byte buf return 1000, and the rest is
    // lost with the release below.
    std::size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    session_->ReleaseReceivePacket(*p);
    return n;
  }

  const std::string name_;
  std::unique_ptr<wintun::Adapter> adapter_;
  // Declared after adapter_, so it is destroyed before it.
  std::unique_ptr<wintun::Session> session_;
  HANDLE closeEv_;
  HANDLE waitOn_[2];
  base::SharedMutex mu_;
  bool closed_ = false;
  std::once_flag once_;
};

}  // namespace

base::Result<std::shared_ptr<Device>> OpenWintun(std::shared_ptr<wintun::Library> lib,
                                                 std::string_view name) {
  auto adapter = wintun::Adapter::Create(lib, name, kTunnelType, wintun::DeriveGUID(name));
  if (!adapter) return base::Fail(adapter.error());
  auto session = (*adapter)->StartSession(kRingCapacity);
  if (!session) return base::Fail(session.error());  // the adapter closes as it goes
  // Manual-reset and initially unset: once Close signals it, it stays set, which wakes every
  // blocked read and ends later waits at once. An auto-reset event would release a single waiter.
  HANDLE closeEv = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closeEv == nullptr) {
    return base::Fail(
        base::SystemError("tun: creating the close event",
                          std::error_code(int(GetLastError()), std::system_category())));
  }
  return std::shared_ptr<Device>(
      new windowsDevice(std::string(name), std::move(*adapter), std::move(*session), closeEv));
}

// One queue on this platform: `queues` is not used.
base::Result<std::shared_ptr<Device>> OpenDevice(std::string_view name, int) {
  auto lib = wintun::Embedded();
  if (!lib) return base::Fail(lib.error());
  return OpenWintun(*lib, name);
}

}  // namespace tun
