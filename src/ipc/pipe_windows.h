// The one pipe call whose outcome Wine does not reproduce: creating an
// instance. On Windows a second listener's first instance fails with
// ERROR_ACCESS_DENIED (Wine lets it through), so tests replace the call to
// see how a failure is reported and which flags and descriptor are passed.
#pragma once

#include <windows.h>

namespace ipc::pipecalls {

using CreateNamedPipeFunc = HANDLE(WINAPI*)(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                            DWORD maxInstances, DWORD outBuffer, DWORD inBuffer,
                                            DWORD defaultTimeout, LPSECURITY_ATTRIBUTES sa);

// ::CreateNamedPipeW unless a test has replaced it.
extern CreateNamedPipeFunc CreateNamedPipe;

}  // namespace ipc::pipecalls
