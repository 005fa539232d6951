// The Windows messages for real where Wine allows: with standard output
// redirected (as a script or a test runner does), the text goes there and
// no message box opens.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "app/say.h"

namespace app {
namespace {

TEST(SayWindows, RedirectedOutputTakesTheText) {
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(::CreatePipe(&rd, &wr, nullptr, 1 << 16));
  HANDLE oldOut = ::GetStdHandle(STD_OUTPUT_HANDLE), oldErr = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, wr);
  ::SetStdHandle(STD_ERROR_HANDLE, wr);
  say(platformSayOps(), "Usage: Vesperlin.exe\n\n", false);
  say(platformSayOps(), "bad \xe2\x80\x9c\xe5\x80\xbc\xe2\x80\x9d\n", true);
  ::SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
  ::SetStdHandle(STD_ERROR_HANDLE, oldErr);
  ::CloseHandle(wr);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(rd, buf, sizeof(buf), &n, nullptr) && n > 0) got.append(buf, n);
  ::CloseHandle(rd);
  EXPECT_EQ(got, "Usage: Vesperlin.exe\nbad \xe2\x80\x9c\xe5\x80\xbc\xe2\x80\x9d\n");
}

}  // namespace
}  // namespace app

#endif  // _WIN32
