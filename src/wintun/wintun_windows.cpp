// windows.h first: its LoadLibrary macro would otherwise rename memmod's member.
#include <windows.h>
#undef LoadLibrary

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "base/fmt.h"
#include "base/oserror.h"
#include "memmod/module.h"
#include "wintun/embedded.h"
#include "wintun/wintun.h"

namespace wintun {

namespace {

using createAdapterFunc = void*(WINAPI*)(LPCWSTR, LPCWSTR, const GUID*);
using closeAdapterFunc = void(WINAPI*)(void*);
using startSessionFunc = void*(WINAPI*)(void*, DWORD);
using endSessionFunc = void(WINAPI*)(void*);
using getReadWaitEventFunc = HANDLE(WINAPI*)(void*);
using receivePacketFunc = BYTE*(WINAPI*)(void*, DWORD*);
using releaseReceivePacketFunc = void(WINAPI*)(void*, const BYTE*);
using allocateSendPacketFunc = BYTE*(WINAPI*)(void*, DWORD);
using sendPacketFunc = void(WINAPI*)(void*, const BYTE*);

base::Error systemError(std::string_view op, DWORD code) {
  return base::SystemError(op, std::error_code(int(code), std::system_category()));
}

// Converts in two passes, one to measure and one to fill. The length is passed explicitly, so n
// counts no terminator: the two bytes of "é" give n = 1. Empty input is answered first because
// MultiByteToWideChar fails on a length of 0, and the flag makes malformed UTF-8 an error instead
// of replacing it.
base::Result<std::wstring> wide(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return base::Fail(base::Errorf("not UTF-8: %q", s));
  std::wstring w(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  return w;
}

}  // namespace

// The function pointers lead into the module held beside them, so they are good only while the
// Library lives. Adapter and Session each hold a shared_ptr to it for that reason.
class Library {
 public:
  std::unique_ptr<memmod::Module> module;
  createAdapterFunc CreateAdapter = nullptr;
  closeAdapterFunc CloseAdapter = nullptr;
  startSessionFunc StartSession = nullptr;
  endSessionFunc EndSession = nullptr;
  getReadWaitEventFunc GetReadWaitEvent = nullptr;
  receivePacketFunc ReceivePacket = nullptr;
  releaseReceivePacketFunc ReleaseReceivePacket = nullptr;
  allocateSendPacketFunc AllocateSendPacket = nullptr;
  sendPacketFunc SendPacket = nullptr;
};

// All or nothing: the first missing function ends the load, and the half-filled Library is dropped
// with its module.
base::Result<std::shared_ptr<Library>> LoadFromImage(std::span<const std::uint8_t> image) {
  auto m = memmod::Module::LoadLibrary(image);
  if (!m) return base::Fail(base::Errorf("wintun: loading the embedded wintun.dll: %w", m.error()));
  auto lib = std::make_shared<Library>();
  lib->module = std::move(*m);
  // Every function is looked up, in this order, even those only checked for.
  const std::pair<const char*, void*> functions[] = {
      {"WintunCreateAdapter", &lib->CreateAdapter},
      {"WintunCloseAdapter", &lib->CloseAdapter},
      {"WintunGetAdapterLUID", nullptr},
      {"WintunGetRunningDriverVersion", nullptr},
      {"WintunStartSession", &lib->StartSession},
      {"WintunEndSession", &lib->EndSession},
      {"WintunGetReadWaitEvent", &lib->GetReadWaitEvent},
      {"WintunReceivePacket", &lib->ReceivePacket},
      {"WintunReleaseReceivePacket", &lib->ReleaseReceivePacket},
      {"WintunAllocateSendPacket", &lib->AllocateSendPacket},
      {"WintunSendPacket", &lib->SendPacket},
  };
  for (auto [name, slot] : functions) {
    auto p = lib->module->ProcAddressByName(name);
    if (!p) return base::Fail(base::Errorf("wintun: %s: %w", name, p.error()));
    // The slot is the address of a typed function pointer, so the address found is copied in as
    // raw bytes; both kinds of pointer have the same size on Windows. A null slot marks a function
    // that must exist but is not kept.
    if (slot != nullptr) std::memcpy(slot, &*p, sizeof(void*));
  }
  return lib;
}

base::Result<void*> ProcAddress(const Library& lib, std::string_view name) {
  return lib.module->ProcAddressByName(name);
}

// Threads that call at the same time wait for the one initialisation of the static, and successful
// calls share one Library.
base::Result<std::shared_ptr<Library>> Embedded() {
  // Loaded once and kept for the life of the process, as is a failure.
  static const base::Result<std::shared_ptr<Library>> lib = [] {
    auto image = EmbeddedImage();
    // Answered here so that the error says how to configure the build, under the same prefix as a
    // failed load.
    if (image.empty()) {
      return base::Result<std::shared_ptr<Library>>(base::Fail(base::Errorf(
          "wintun: loading the embedded wintun.dll: %w",
          base::Error(
              "this build has no adapter library (configure with -DVESPERLIN_WINTUN_DLL=PATH)"))));
    }
    return LoadFromImage(image);
  }();
  return lib;
}

// Needs a non-null lib. Both names are converted before the library is called, so a malformed one
// fails without creating an adapter.
base::Result<std::unique_ptr<Adapter>> Adapter::Create(std::shared_ptr<Library> lib,
                                                       std::string_view name,
                                                       std::string_view tunnelType,
                                                       const AdapterGUID& guid) {
  auto fail = [name](base::Error e) {
    return base::Fail(base::Errorf("wintun: creating adapter %s: %w", name, e));
  };
  auto wname = wide(name);
  if (!wname) return fail(wname.error());
  auto wtype = wide(tunnelType);
  if (!wtype) return fail(wtype.error());
  GUID g;
  static_assert(sizeof g == sizeof guid);
  std::memcpy(&g, &guid, sizeof g);
  void* h = lib->CreateAdapter(wname->c_str(), wtype->c_str(), &g);
  if (h == nullptr) return fail(systemError("WintunCreateAdapter", GetLastError()));
  // Plain new, because make_unique cannot reach the private constructor. From here the Adapter
  // owns the handle and its destructor closes it.
  return std::unique_ptr<Adapter>(new Adapter(std::move(lib), h));
}

// The Session shares the library but does not keep this Adapter alive. The adapter must still be
// open, as its handle is passed on unchecked.
base::Result<std::unique_ptr<Session>> Adapter::StartSession(std::uint32_t capacity) {
  void* h = lib_->StartSession(handle_, capacity);
  if (h == nullptr) {
    return base::Fail(base::Errorf("wintun: starting session: %w",
                                   systemError("WintunStartSession", GetLastError())));
  }
  return std::unique_ptr<Session>(new Session(lib_, h));
}

void Adapter::Close() {
  if (handle_ == nullptr) return;
  lib_->CloseAdapter(handle_);
  // Null marks the adapter as closed; without this the destructor would close it again after an
  // explicit Close.
  handle_ = nullptr;
}

void* Session::ReadWaitEvent() {
  return lib_->GetReadWaitEvent(handle_);
}

// The span points into the library's own memory and is not a copy, so it must not be used once
// released. An empty ring is also reported as an error, with code 259; the caller can then wait on
// ReadWaitEvent.
base::Result<std::span<const std::uint8_t>> Session::ReceivePacket() {
  DWORD size = 0;
  BYTE* p = lib_->ReceivePacket(handle_, &size);
  if (p == nullptr) return base::Fail(systemError("WintunReceivePacket", GetLastError()));
  return std::span<const std::uint8_t>(p, size);
}

// Only the start address is passed on, so give back the span as received, not a part that begins
// later.
void Session::ReleaseReceivePacket(std::span<const std::uint8_t> packet) {
  lib_->ReleaseReceivePacket(handle_, packet.data());
}

// The packet's length is settled here: SendPacket passes on just the address, so shortening the
// span afterwards does not shorten the packet.
base::Result<std::span<std::uint8_t>> Session::AllocateSendPacket(std::uint32_t size) {
  BYTE* p = lib_->AllocateSendPacket(handle_, size);
  if (p == nullptr) return base::Fail(systemError("WintunAllocateSendPacket", GetLastError()));
  return std::span<std::uint8_t>(p, size);
}

void Session::SendPacket(std::span<std::uint8_t> packet) {
  lib_->SendPacket(handle_, packet.data());
}

void Session::End() {
  if (handle_ == nullptr) return;
  lib_->EndSession(handle_);
  handle_ = nullptr;
}

}  // namespace wintun
