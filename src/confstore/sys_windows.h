// The call that sets the configuration directory's access list. Wine accepts
// it but keeps no access list on files, so tests replace it to see what the
// store asks for.
#pragma once

#include <windows.h>
// After windows.h:
#include <aclapi.h>

namespace confstore::sys::calls {

using SetNamedSecurityInfoFunc = DWORD(WINAPI*)(LPWSTR name, SE_OBJECT_TYPE type,
                                                SECURITY_INFORMATION info, PSID owner, PSID group,
                                                PACL dacl, PACL sacl);

// ::SetNamedSecurityInfoW unless a test has replaced it.
extern SetNamedSecurityInfoFunc SetNamedSecurityInfo;

}  // namespace confstore::sys::calls
