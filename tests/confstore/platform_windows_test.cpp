// The store's Windows half: sealing with the data-protection API (only the
// same entropy opens a file, a damaged file does not open, an empty one is
// refused before the system is asked) and the directory's access list (seen
// at its call: Wine keeps no access list on files).
#ifdef _WIN32

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <vector>

#include "base/atomic_file.h"
#include "confstore/confstore.h"
#include "confstore/sealer_windows.h"
#include "confstore/sys.h"
#include "confstore/sys_windows.h"
#include "fixture.h"

namespace confstore {
namespace {

const std::string kSecret = "[Server]\nPassword = s3cret-that-must-not-show\n";

TEST(DataProtection, SealsForThisAccountWithTheEntropy) {
  auto sealer = PlatformSealer("unused");
  auto sealed = sealer->Seal(kSecret);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  auto plain = sealer->Unseal(*sealed);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, kSecret);
  EXPECT_EQ(*DataProtectionSealer(kSealEntropy)->Unseal(*sealed), kSecret);

  // The blob ends with its signature over the sealed data.
  std::string flipped = *sealed;
  flipped.back() ^= 0x01;
  struct Case {
    const char* what;
    std::shared_ptr<const Sealer> sealer;
    std::string input;
  } cases[] = {
      {"another entropy", DataProtectionSealer("vesperlin-tunnel-seal-2"), *sealed},
      {"no entropy", DataProtectionSealer(""), *sealed},
      {"one flipped byte", sealer, flipped},
      {"cut short", sealer, sealed->substr(0, sealed->size() - 1)},
      {"not a blob", sealer, "plain text"},
  };
  for (const auto& c : cases) {
    auto r = c.sealer->Unseal(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Message().starts_with("CryptUnprotectData: ")) << r.error().Message();
  }
  auto empty = sealer->Unseal("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyFile));
}

// What the store asked of SetNamedSecurityInfo, or the failure to give.
struct securityCall {
  std::wstring name;
  SE_OBJECT_TYPE type;
  SECURITY_INFORMATION info;
  bool ownerGroupOrAudit;
  std::string dacl;
};
std::vector<securityCall> securityCalls;
DWORD securityFailure = ERROR_SUCCESS;

std::string aclText(PACL acl) {
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
    return "(no descriptor)";
  }
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "(unconvertible)";
  }
  std::string out = base::FsText(fs::path(text));
  ::LocalFree(text);
  return out;
}

DWORD WINAPI recordSecurity(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl) {
  securityCalls.push_back({name, type, info, owner || group || sacl, aclText(dacl)});
  return securityFailure;
}

class PlatformStoreTest : public StoreTest {
 protected:
  void TearDown() override {
    sys::calls::SetNamedSecurityInfo = ::SetNamedSecurityInfoW;
    securityCalls.clear();
    securityFailure = ERROR_SUCCESS;
    StoreTest::TearDown();
  }
};

TEST_F(PlatformStoreTest, OpenSetsTheDirectorysProtectedAccessList) {
  sys::calls::SetNamedSecurityInfo = recordSecurity;
  ASSERT_TRUE(Open(dir_.string()));
  ASSERT_EQ(securityCalls.size(), 1u);
  const auto& c = securityCalls[0];
  EXPECT_EQ(c.name, dir_.wstring());
  EXPECT_EQ(c.type, SE_FILE_OBJECT);
  EXPECT_EQ(c.info,
            SECURITY_INFORMATION(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION));
  EXPECT_FALSE(c.ownerGroupOrAudit);
  // The entries of kDirSDDL; its P and AI come with the call's flag and
  // the inheritance flags of the entries.
  EXPECT_EQ(c.dacl, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(std::string(sys::kDirSDDL), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

  securityFailure = ERROR_ACCESS_DENIED;
  auto denied = Open(dir_.string());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Message().starts_with("configuration directory " + dir_.string() +
                                                   ": set access " + dir_.string() + ": "))
      << denied.error().Message();
}

TEST_F(PlatformStoreTest, SealsOnDisk) {
  auto s = Open(dir_.string());
  ASSERT_TRUE(s) << s.error().Message();

  auto c = SampleConfig("office");
  c.Password = "s3cret-that-must-not-show";
  ASSERT_TRUE(s->Save(c));
  const std::string onDisk = read("office.conf.dpapi");
  EXPECT_FALSE(onDisk.empty());
  EXPECT_EQ(onDisk.find("s3cret"), std::string::npos);
  EXPECT_EQ(onDisk.find("vpn.example.com"), std::string::npos);
  auto loaded = s->Load("office");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Password, "s3cret-that-must-not-show");

  // A file sealed under another entropy names the tunnel and the system's reason.
  write("other.conf.dpapi", *DataProtectionSealer("another")->Seal("[Server]\n"));
  auto other = s->Load("other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("other: CryptUnprotectData: "))
      << other.error().Message();
}

}  // namespace
}  // namespace confstore

#endif  // _WIN32
