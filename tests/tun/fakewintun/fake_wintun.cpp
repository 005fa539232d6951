// A stand-in for the layer-3 adapter library with the eleven functions the
// device uses, for tests under Wine: an adapter has no driver behind it, and
// its session's rings are one in-process queue, so packets the device sends
// come back on its receive side. The queue holds kMaxQueued packets; a full
// queue refuses sends as the real send ring does. With loopback off (for the
// engine's tests), the test plays the system instead: it hands packets to the
// device's receive side and takes what the device sent.
#include <windows.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxQueued = 4;

struct adapter {
  std::wstring name;
  GUID guid;
};

struct session {
  std::mutex mu;
  HANDLE readEvent = nullptr;
  std::deque<std::vector<BYTE>> queued;  // sent, not yet received
  std::deque<std::vector<BYTE>> sent;    // sent, with loopback off
  bool loopback = true;
  std::map<const BYTE*, std::unique_ptr<std::vector<BYTE>>> out;  // allocated or received
  bool corruptNext = false;
};

std::mutex mu;
bool loopback = true;  // for sessions started from now on
int openAdapters = 0;
GUID lastGUID{};
std::wstring lastName, lastType;
session* lastSession = nullptr;

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI
    WintunCreateAdapter(LPCWSTR name, LPCWSTR type, const GUID* guid) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(mu);
  openAdapters++;
  lastGUID = guid != nullptr ? *guid : GUID{};
  lastName = name;
  lastType = type;
  return new adapter{name, lastGUID};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* a) {
  std::lock_guard lock(mu);
  openAdapters--;
  delete static_cast<adapter*>(a);
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, ULONG64* luid) {
  *luid = 0;
}

__declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion() {
  return 0x000e0000;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD capacity) {
  if (capacity < 0x20000 || capacity > 0x4000000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new session;
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::lock_guard lock(mu);
  s->loopback = loopback;
  lastSession = s;
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* p) {
  auto* s = static_cast<session*>(p);
  CloseHandle(s->readEvent);
  std::lock_guard lock(mu);
  if (lastSession == s) lastSession = nullptr;
  delete s;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* p) {
  return static_cast<session*>(p)->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* p, DWORD* size) {
  auto* s = static_cast<session*>(p);
  std::lock_guard lock(s->mu);
  if (s->corruptNext) {
    s->corruptNext = false;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (s->queued.empty()) {
    ResetEvent(s->readEvent);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto packet = std::make_unique<std::vector<BYTE>>(std::move(s->queued.front()));
  s->queued.pop_front();
  if (s->queued.empty()) ResetEvent(s->readEvent);
  *size = DWORD(packet->size());
  BYTE* data = packet->data();
  s->out[data] = std::move(packet);
  return data;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* p, const BYTE* packet) {
  auto* s = static_cast<session*>(p);
  std::lock_guard lock(s->mu);
  s->out.erase(packet);
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* p, DWORD size) {
  auto* s = static_cast<session*>(p);
  std::lock_guard lock(s->mu);
  if ((s->loopback ? s->queued : s->sent).size() >= kMaxQueued) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto packet = std::make_unique<std::vector<BYTE>>(size);
  BYTE* data = packet->data();
  s->out[data] = std::move(packet);
  return data;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* p, const BYTE* packet) {
  auto* s = static_cast<session*>(p);
  std::lock_guard lock(s->mu);
  auto it = s->out.find(packet);
  if (it == s->out.end()) return;
  if (!s->loopback) {
    s->sent.push_back(std::move(*it->second));
    s->out.erase(it);
    return;
  }
  s->queued.push_back(std::move(*it->second));
  s->out.erase(it);
  SetEvent(s->readEvent);
}

// What the tests look at.
__declspec(dllexport) int FakeWintunOpenAdapters() {
  std::lock_guard lock(mu);
  return openAdapters;
}

// The last adapter's GUID, and whether its name and tunnel type are these.
__declspec(dllexport) BOOL FakeWintunLastAdapter(GUID* guid, LPCWSTR name, LPCWSTR type) {
  std::lock_guard lock(mu);
  *guid = lastGUID;
  return lastName == name && lastType == type;
}

// The next receive of the last session reports a corrupt ring.
__declspec(dllexport) void FakeWintunCorruptNext() {
  std::lock_guard lock(mu);
  if (lastSession == nullptr) return;
  std::lock_guard slock(lastSession->mu);
  lastSession->corruptNext = true;
}

// Whether sessions started from now on hand what the device sends back to
// its receive side (the default) or keep it for FakeWintunTakeSent.
__declspec(dllexport) void FakeWintunSetLoopback(BOOL on) {
  std::lock_guard lock(mu);
  loopback = on != FALSE;
}

// Hands a packet to the last session's receive side, as the system does
// with what it routes into the adapter; FALSE without a session or when
// the queue is full.
__declspec(dllexport) BOOL FakeWintunInject(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  if (lastSession == nullptr) return FALSE;
  std::lock_guard slock(lastSession->mu);
  if (lastSession->queued.size() >= kMaxQueued) return FALSE;
  lastSession->queued.emplace_back(packet, packet + size);
  SetEvent(lastSession->readEvent);
  return TRUE;
}

// Takes the oldest packet the last session's device sent with loopback off
// into `buf`; its size (cut to `capacity`), or 0 when there is none.
__declspec(dllexport) DWORD FakeWintunTakeSent(BYTE* buf, DWORD capacity) {
  std::lock_guard lock(mu);
  if (lastSession == nullptr) return 0;
  std::lock_guard slock(lastSession->mu);
  if (lastSession->sent.empty()) return 0;
  std::vector<BYTE> p = std::move(lastSession->sent.front());
  lastSession->sent.pop_front();
  const DWORD n = p.size() < capacity ? DWORD(p.size()) : capacity;
  std::memcpy(buf, p.data(), n);
  return n;
}

}  // extern "C"
