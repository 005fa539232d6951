// A DLL for the in-memory loader's tests: it counts its TLS callback and
// entry point calls, throws and catches a C++ exception (which needs its
// unwind data registered), and reports process detach through a counter
// the test hands it.
#include <windows.h>

#include <stdexcept>
#include <string>

namespace {

int tlsAttaches = 0;
int entryAttaches = 0;
int constructed = 0;
int* detaches = nullptr;

struct global {
  global() { constructed++; }
};
global g;

void NTAPI onTLS(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) tlsAttaches++;
}

[[gnu::noinline]] int mayThrow(int n) {
  if (n > 2) throw std::runtime_error("too large: " + std::to_string(n));
  return n;
}

}  // namespace

// Placed between the CRT's own TLS callbacks, which the linker sorts by name.
extern "C" [[gnu::section(".CRT$XLM"), gnu::used]] const PIMAGE_TLS_CALLBACK testTLSCallback =
    onTLS;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) entryAttaches++;
  if (reason == DLL_PROCESS_DETACH && detaches != nullptr) (*detaches)++;
  return TRUE;
}

extern "C" __declspec(dllexport) int memmod_test_add(int a, int b) {
  return a + b;
}

// The length of the caught exception's message, or the value when nothing was thrown.
extern "C" __declspec(dllexport) int memmod_test_throw(int n) {
  try {
    return mayThrow(n);
  } catch (const std::exception& e) {
    return int(std::string(e.what()).size()) + 100;
  }
}

extern "C" __declspec(dllexport) int memmod_test_counts() {
  return tlsAttaches * 100 + entryAttaches * 10 + constructed;
}

extern "C" __declspec(dllexport) void memmod_test_watch(int* counter) {
  detaches = counter;
}

// The module the system names for an address of this DLL, and this process's
// program: the loader makes them the same, as the image has no module of its
// own in the system's lists.
extern "C" __declspec(dllexport) void* memmod_test_own_module() {
  HMODULE m = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&memmod_test_own_module), &m)) {
    return nullptr;
  }
  return m;
}

extern "C" __declspec(dllexport) void* memmod_test_program_module() {
  return GetModuleHandleW(nullptr);
}
