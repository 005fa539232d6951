// The layer-3 adapter library's functions, over a library image loaded from
// memory. Windows only; other builds have just the GUID of guid.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "wintun/guid.h"

namespace wintun {

// System error codes the library reports.
inline constexpr int kErrorInvalidData = 13;      // the ring is corrupt
inline constexpr int kErrorHandleEOF = 38;        // the session ended
inline constexpr int kErrorBufferOverflow = 111;  // the send ring is full
inline constexpr int kErrorNoMoreItems = 259;     // nothing to receive

// The library with its eleven functions resolved.
class Library;

// Loads `image` from memory and resolves the functions: "wintun: loading the
// embedded wintun.dll: %w" or "wintun: <function>: %w". The image must stay
// valid only during the call.
base::Result<std::shared_ptr<Library>> LoadFromImage(std::span<const std::uint8_t> image);

// The library embedded in this build, loaded on first use; a failure is
// remembered and returned by every later call.
base::Result<std::shared_ptr<Library>> Embedded();

// Any function the library exports, for those this package does not wrap.
base::Result<void*> ProcAddress(const Library& lib, std::string_view name);

class Session;

class Adapter {
 public:
  // Creates the adapter `name` with `tunnelType` and the requested GUID:
  // "wintun: creating adapter %s: %w".
  static base::Result<std::unique_ptr<Adapter>> Create(std::shared_ptr<Library> lib,
                                                       std::string_view name,
                                                       std::string_view tunnelType,
                                                       const AdapterGUID& guid);
  ~Adapter() { Close(); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // A packet session over rings of `capacity` bytes: "wintun: starting session: %w".
  base::Result<std::unique_ptr<Session>> StartSession(std::uint32_t capacity);
  // Removes the adapter; later calls do nothing.
  void Close();

 private:
  Adapter(std::shared_ptr<Library> lib, void* handle) : lib_(std::move(lib)), handle_(handle) {}
  std::shared_ptr<Library> lib_;
  void* handle_;
};

// Errors of the packet calls carry the system error code (base::OSError).
class Session {
 public:
  ~Session() { End(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The event signalled while received packets wait.
  void* ReadWaitEvent();
  // The next received packet, to be given back with ReleaseReceivePacket.
  base::Result<std::span<const std::uint8_t>> ReceivePacket();
  void ReleaseReceivePacket(std::span<const std::uint8_t> packet);
  // Room for an outgoing packet of `size` bytes, to be sent with SendPacket.
  base::Result<std::span<std::uint8_t>> AllocateSendPacket(std::uint32_t size);
  void SendPacket(std::span<std::uint8_t> packet);
  // Ends the session; later calls do nothing.
  void End();

 private:
  friend class Adapter;
  Session(std::shared_ptr<Library> lib, void* handle) : lib_(std::move(lib)), handle_(handle) {}
  std::shared_ptr<Library> lib_;
  void* handle_;
};

}  // namespace wintun
