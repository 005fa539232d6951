// The Windows access settings on a scratch registry key: the admitted users
// read from "AllowedUsers" (bounded, canonical, unparsable entries skipped),
// appended once, and the group SID looked up by name.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <random>

#include "ipc/access_windows.h"

namespace ipc {
namespace {

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    key_ =
        R"(SOFTWARE\vesperlin-test-)" + std::to_string(std::random_device{}()) + R"(\Parameters)";
  }
  void TearDown() override {
    const std::wstring parent = wide(key_.substr(0, key_.rfind('\\')));
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, parent.c_str());
  }
  static std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  // Writes the raw value: `data` as UTF-16 with the type given.
  void put(const std::wstring& data, DWORD type = REG_MULTI_SZ) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(key_).c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        ::RegSetValueExW(k, L"AllowedUsers", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                         DWORD(data.size() * sizeof(wchar_t))),
        ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  // The raw value as UTF-16 text (terminators included).
  std::wstring raw() {
    DWORD size = 0, type = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, wide(key_).c_str(), L"AllowedUsers", RRF_RT_ANY, &type,
                       nullptr, &size) != ERROR_SUCCESS) {
      return L"(none)";
    }
    std::wstring out(size / sizeof(wchar_t), L'\0');
    ::RegGetValueW(HKEY_LOCAL_MACHINE, wide(key_).c_str(), L"AllowedUsers", RRF_RT_ANY, &type,
                   out.data(), &size);
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    return out;
  }

  std::string key_;
};

using Strings = std::vector<std::string>;

// A list value as stored: each string and its terminator, then one more.
std::wstring multi(const std::vector<std::wstring>& items) {
  std::wstring out;
  for (const auto& i : items) out += i + L'\0';
  return out + L'\0';
}

TEST_F(RegistryTest, ReadsCanonicalSIDsAndSkipsTheRest) {
  EXPECT_EQ(AllowedUsers(key_).value(), Strings{});  // no key at all
  struct Case {
    const char* what;
    std::wstring data;
    Strings want;
  } cases[] = {
      {"two users, one in lower case",
       multi({L"S-1-5-21-1-2-3-1001", L"s-1-5-21-1-2-3-1002"}),
       {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"}},
      {"names, bad forms and empty strings skipped",
       multi({L"alice", L"S-1-5-0018", L"", L"S-1-5-32-556"}),
       {"S-1-5-32-556"}},
      {"no final terminators", L"S-1-5-21-1-2-3-1001", {"S-1-5-21-1-2-3-1001"}},
      {"empty", multi({}), {}},
  };
  for (const auto& c : cases) {
    put(c.data);
    auto got = AllowedUsers(key_);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  put(L"S-1-5-21-1-2-3-1001", REG_SZ);
  auto wrongType = AllowedUsers(key_);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().Message(), "HKLM\\" + key_ + "\\AllowedUsers: not a list of strings");

  // A value beyond the limit is refused before it is read.
  put(std::wstring(kMaxAllowedUsersBytes / sizeof(wchar_t) + 1, L'1'));
  auto huge = AllowedUsers(key_);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "HKLM\\" + key_ + "\\AllowedUsers: larger than 65536 bytes");
}

TEST_F(RegistryTest, AppendsEachUserOnceAndKeepsOtherEntries) {
  // Creates the key and the value.
  ASSERT_TRUE(AppendAllowedUser("s-1-5-21-1-2-3-1001", key_));
  ASSERT_TRUE(AppendAllowedUser("S-1-5-21-1-2-3-1001", key_));
  EXPECT_EQ(raw(), multi({L"S-1-5-21-1-2-3-1001"}));

  put(multi({L"alice", L"S-1-5-21-1-2-3-1002"}));
  ASSERT_TRUE(AppendAllowedUser("S-1-5-21-1-2-3-1002", key_));
  ASSERT_TRUE(AppendAllowedUser("S-1-5-21-1-2-3-1001", key_));
  EXPECT_EQ(raw(), multi({L"alice", L"S-1-5-21-1-2-3-1002", L"S-1-5-21-1-2-3-1001"}));

  auto bad = AppendAllowedUser("alice", key_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(SID "alice": the security ID structure is invalid)");

  auto access = LoadAccess(key_);
  ASSERT_TRUE(access) << access.error().Message();
  EXPECT_EQ(access->Users, (Strings{"S-1-5-21-1-2-3-1002", "S-1-5-21-1-2-3-1001"}));
  // No group of that name exists in a test machine's prefix.
  EXPECT_EQ(access->Group, GroupSID(kGroupName));
}

TEST(GroupSID, LooksUpLocalGroupsByName) {
  EXPECT_EQ(GroupSID("Administrators"), "S-1-5-32-544");
  EXPECT_EQ(GroupSID("no such group, surely"), "");
}

}  // namespace
}  // namespace ipc

#endif  // _WIN32
