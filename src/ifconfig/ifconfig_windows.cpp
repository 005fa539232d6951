// The Windows routing table and interfaces through the IP helper functions.
// The decisions live in iphelper.cpp; this file is the system's ipHelper.
// Every IP helper function is found with GetProcAddress when first needed,
// so a system that lacks one (Wine has no setters) fails that one operation
// with the system's "procedure could not be found" instead of the process.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/fmt.h"
#include "base/oserror.h"
#include "base/utf16.h"
#include "ifconfig/ifconfig.h"
#include "ifconfig/iphelper.h"

namespace ifconfig {
namespace {

// The IP helper functions the operations call, each null when the system's
// iphlpapi.dll lacks it.
struct functions {
  // decltype names only the type of each SDK declaration and never uses the function itself, so no
  // import is created and the program still loads where a function is absent.
  decltype(&::ConvertInterfaceAliasToLuid) convertInterfaceAliasToLuid = nullptr;
  decltype(&::GetIpForwardTable2) getIpForwardTable2 = nullptr;
  decltype(&::FreeMibTable) freeMibTable = nullptr;
  decltype(&::InitializeIpForwardEntry) initializeIpForwardEntry = nullptr;
  decltype(&::CreateIpForwardEntry2) createIpForwardEntry2 = nullptr;
  decltype(&::DeleteIpForwardEntry2) deleteIpForwardEntry2 = nullptr;
  decltype(&::InitializeIpInterfaceEntry) initializeIpInterfaceEntry = nullptr;
  decltype(&::GetIpInterfaceEntry) getIpInterfaceEntry = nullptr;
  decltype(&::GetAdaptersAddresses) getAdaptersAddresses = nullptr;
  decltype(&::SetIpInterfaceEntry) setIpInterfaceEntry = nullptr;
  decltype(&::GetUnicastIpAddressTable) getUnicastIpAddressTable = nullptr;
  decltype(&::InitializeUnicastIpAddressEntry) initializeUnicastIpAddressEntry = nullptr;
  decltype(&::CreateUnicastIpAddressEntry) createUnicastIpAddressEntry = nullptr;
  decltype(&::DeleteUnicastIpAddressEntry) deleteUnicastIpAddressEntry = nullptr;
  decltype(&::GetIfEntry2) getIfEntry2 = nullptr;
};

// Leaves f at its null initializer when the library did not load; for a name the library lacks,
// GetProcAddress returns null and that is stored instead. F is deduced from the field, so the cast
// takes the signature from the struct.
template <class F>
void resolve(HMODULE lib, F& f, const char* name) {
  if (lib != nullptr) f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// The table is filled on the first call and shared afterwards; initialization of a function-local
// static runs once even if several threads arrive together. The library handle is never released,
// so the pointers stay valid as long as the process runs.
const functions& api() {
  static const functions f = [] {
    functions f;
    // The flag limits the search to the system directory, so a DLL of the same name next to the
    // program or in the current directory is not picked up. A failed load gives null, and then
    // every field stays null.
    HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
// #name turns the argument into the string to look up, so the second argument must be spelled
// exactly as the DLL exports it.
#define VL_RESOLVE(field, name) resolve(lib, f.field, #name)
    VL_RESOLVE(convertInterfaceAliasToLuid, ConvertInterfaceAliasToLuid);
    VL_RESOLVE(getIpForwardTable2, GetIpForwardTable2);
    VL_RESOLVE(freeMibTable, FreeMibTable);
    VL_RESOLVE(initializeIpForwardEntry, InitializeIpForwardEntry);
    VL_RESOLVE(createIpForwardEntry2, CreateIpForwardEntry2);
    VL_RESOLVE(deleteIpForwardEntry2, DeleteIpForwardEntry2);
    VL_RESOLVE(initializeIpInterfaceEntry, InitializeIpInterfaceEntry);
    VL_RESOLVE(getIpInterfaceEntry, GetIpInterfaceEntry);
    VL_RESOLVE(getAdaptersAddresses, GetAdaptersAddresses);
    VL_RESOLVE(setIpInterfaceEntry, SetIpInterfaceEntry);
    VL_RESOLVE(getUnicastIpAddressTable, GetUnicastIpAddressTable);
    VL_RESOLVE(initializeUnicastIpAddressEntry, InitializeUnicastIpAddressEntry);
    VL_RESOLVE(createUnicastIpAddressEntry, CreateUnicastIpAddressEntry);
    VL_RESOLVE(deleteUnicastIpAddressEntry, DeleteUnicastIpAddressEntry);
    VL_RESOLVE(getIfEntry2, GetIfEntry2);
#undef VL_RESOLVE
    return f;
  }();
  return f;
}

// The number has to survive inside the error: helperOps decides by it whether a failed call still
// counts as done, as with 1168 on a delete or 5010 on a create.
base::Error systemError(const char* call, unsigned long code) {
  return base::SystemError(call, std::error_code(static_cast<int>(code), std::system_category()));
}

// The function, or the system's error for a missing procedure naming it.
template <class F>
base::Result<F> need(F f, const char* name) {
  if (f == nullptr) return base::Fail(systemError(name, ERROR_PROC_NOT_FOUND));
  return f;
}
// Declares var in the calling scope and returns from the caller when the function is missing, so
// it fits only functions that return a base::Result and cannot be the unbraced body of an if. var
// is a Result holding the pointer, hence the calls written (*var)(...).
#define VL_NEED(var, field, name)      \
  auto var = need(api().field, #name); \
  if (!var) return base::Fail(var.error())

// A table the system allocated, released on every way out.
struct mibFree {
  // The memory came from the system, so it goes back through FreeMibTable and not delete. api() is
  // consulted at release time, which keeps the deleter without state.
  void operator()(void* p) const {
    if (p != nullptr && api().freeMibTable != nullptr) api().freeMibTable(p);
  }
};
// T is the table's header structure; its rows follow in the same allocation, so one release covers
// them all and no reference to a row may outlive the pointer.
template <class T>
using mibTable = std::unique_ptr<T, mibFree>;

// Zeroing first leaves the port, flow information and scope id at 0, so a zone on the address is
// not carried over. The address bytes are copied as they stand, without a swap. Whatever is not
// IPv4 takes the IPv6 branch, so the address should be valid.
SOCKADDR_INET sockaddrOf(const netip::Addr& a) {
  SOCKADDR_INET s;
  std::memset(&s, 0, sizeof s);
  if (a.Is4()) {
    s.Ipv4.sin_family = AF_INET;
    const auto b = a.As4();
    std::memcpy(&s.Ipv4.sin_addr, b.data(), b.size());
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    const auto b = a.As16();
    std::memcpy(&s.Ipv6.sin6_addr, b.data(), b.size());
  }
  return s;
}

// si_family overlays the family field of both variants, so it can be read before knowing which one
// is in use. Another family gives an invalid Addr, which the table readers filter out with
// IsValid. The scope id is not read, so the result has no zone.
netip::Addr addrOf(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &s.Ipv4.sin_addr, b.size());
    return netip::Addr::From4(b);
  }
  if (s.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &s.Ipv6.sin6_addr, b.size());
    return netip::Addr::From16(b);
  }
  return {};
}

// Converts in two passes, the first only asking for the length. As the input length is passed
// explicitly, n counts no terminator: "Wi-Fi" gives 5, and the wstring adds its own NUL for
// c_str(). Malformed UTF-8 makes the first pass return 0 because of MB_ERR_INVALID_CHARS, and so
// fails like an empty name.
base::Result<std::wstring> wide(std::string_view s) {
  const int n = s.empty() ? 0
                          : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                                int(s.size()), nullptr, 0);
  // An empty name, or one the system would read only up to a NUL, names no
  // interface.
  if (n <= 0 || s.find('\0') != std::string_view::npos) {
    // The error names the lookup although it was not called, so an unusable name reaches the
    // caller with code 87, the same as an unknown alias.
    return base::Fail(systemError("ConvertInterfaceAliasToLuid", ERROR_INVALID_PARAMETER));
  }
  std::wstring w(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  return w;
}

ADDRESS_FAMILY familyOf(bool ipv6) {
  return ipv6 ? AF_INET6 : AF_INET;
}

// Holds no data, so one instance can serve every call. A method first makes sure its function
// exists, then fills a row or copies a table, and turns any code but NO_ERROR into an error. The
// private builders are shared by the operations that must describe the same row.
class systemHelper final : public ipHelper {
 public:
  base::Result<std::uint64_t> Luid(std::string_view alias) override {
    VL_NEED(convert, convertInterfaceAliasToLuid, ConvertInterfaceAliasToLuid);
    auto w = wide(alias);
    if (!w) return base::Fail(w.error());
    NET_LUID luid{};
    if (auto code = (*convert)(w->c_str(), &luid); code != NO_ERROR) {
      return base::Fail(systemError("ConvertInterfaceAliasToLuid", code));
    }
    // NET_LUID is a union; Value is all its 64 bits as one number, the form the other methods take
    // back and compare.
    return luid.Value;
  }

  base::Result<std::vector<ipRoute>> Routes(bool ipv6) override {
    VL_NEED(get, getIpForwardTable2, GetIpForwardTable2);
    PMIB_IPFORWARD_TABLE2 raw = nullptr;
    if (auto code = (*get)(familyOf(ipv6), &raw); code != NO_ERROR) {
      return base::Fail(systemError("GetIpForwardTable2", code));
    }
    // Owned from here on, so an exception while the rows are copied still releases the table.
    mibTable<MIB_IPFORWARD_TABLE2> table(raw);
    std::vector<ipRoute> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const MIB_IPFORWARD_ROW2& r = table->Table[i];
      netip::Prefix dst(addrOf(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength);
      netip::Addr hop = addrOf(r.NextHop);
      // A row that does not translate into a valid prefix and next hop is left out; it does not
      // fail the whole listing.
      if (!dst.IsValid() || !hop.IsValid()) continue;
      // The metric is the route's own. The interface's share is not in it and has to be added
      // before routes of different interfaces are compared.
      rows.push_back(
          {r.InterfaceLuid.Value, r.InterfaceIndex, dst, hop, r.Metric, r.Loopback != FALSE});
    }
    return rows;
  }

  base::Result<void> CreateRoute(std::uint64_t luid, const netip::Prefix& dst,
                                 const netip::Addr& nextHop) override {
    VL_NEED(create, createIpForwardEntry2, CreateIpForwardEntry2);
    auto row = routeRow(luid, dst, nextHop);
    if (!row) return base::Fail(row.error());
    if (auto code = (*create)(&*row); code != NO_ERROR) {
      return base::Fail(systemError("CreateIpForwardEntry2", code));
    }
    return base::Ok();
  }

  // Uses the same row builder as CreateRoute, so the interface, masked destination and next hop
  // that identify the route are written the same way in both.
  base::Result<void> DeleteRoute(std::uint64_t luid, const netip::Prefix& dst,
                                 const netip::Addr& nextHop) override {
    VL_NEED(remove, deleteIpForwardEntry2, DeleteIpForwardEntry2);
    auto row = routeRow(luid, dst, nextHop);
    if (!row) return base::Fail(row.error());
    if (auto code = (*remove)(&*row); code != NO_ERROR) {
      return base::Fail(systemError("DeleteIpForwardEntry2", code));
    }
    return base::Ok();
  }

  base::Result<ipInterface> Interface(bool ipv6, std::uint64_t luid) override {
    auto row = interfaceRow(ipv6, luid);
    if (!row) return base::Fail(row.error());
    return ipInterface{row->NlMtu, row->Metric, row->UseAutomaticMetric != FALSE,
                       row->SitePrefixLength};
  }

  base::Result<void> SetInterface(bool ipv6, std::uint64_t luid, const ipInterface& want) override {
    // Looked up before the row is read, so a system without the setter fails here and a row made
    // up from the adapter list is never written.
    VL_NEED(set, setIpInterfaceEntry, SetIpInterfaceEntry);
    auto row = interfaceRow(ipv6, luid);
    if (!row) return base::Fail(row.error());
    // The system takes the row as a whole, so these fields are laid over the row just read;
    // starting from a blank one would lose the interface's other settings.
    row->NlMtu = want.mtu;
    row->Metric = want.metric;
    row->UseAutomaticMetric = want.automaticMetric ? TRUE : FALSE;
    row->SitePrefixLength = want.sitePrefixLength;
    if (auto code = (*set)(&*row); code != NO_ERROR) {
      return base::Fail(systemError("SetIpInterfaceEntry", code));
    }
    return base::Ok();
  }

  base::Result<std::vector<netip::Prefix>> Addresses(std::uint64_t luid) override {
    VL_NEED(get, getUnicastIpAddressTable, GetUnicastIpAddressTable);
    PMIB_UNICASTIPADDRESS_TABLE raw = nullptr;
    // There is no query for a single interface: AF_UNSPEC lists both families on all interfaces,
    // and the loop keeps the rows with the wanted LUID.
    if (auto code = (*get)(AF_UNSPEC, &raw); code != NO_ERROR) {
      return base::Fail(systemError("GetUnicastIpAddressTable", code));
    }
    mibTable<MIB_UNICASTIPADDRESS_TABLE> table(raw);
    std::vector<netip::Prefix> out;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
      if (r.InterfaceLuid.Value != luid) continue;
      netip::Prefix p(addrOf(r.Address), r.OnLinkPrefixLength);
      if (p.IsValid()) out.push_back(p);
    }
    return out;
  }

  base::Result<void> CreateAddress(std::uint64_t luid, const netip::Prefix& addr) override {
    VL_NEED(create, createUnicastIpAddressEntry, CreateUnicastIpAddressEntry);
    auto row = addressRow(luid, addr.Addr());
    if (!row) return base::Fail(row.error());
    row->OnLinkPrefixLength = static_cast<UINT8>(addr.Bits());
    // Declares the address preferred from the start, so it can be used without waiting for
    // duplicate address detection.
    row->DadState = IpDadStatePreferred;
    if (auto code = (*create)(&*row); code != NO_ERROR) {
      return base::Fail(systemError("CreateUnicastIpAddressEntry", code));
    }
    return base::Ok();
  }

  // No prefix length is taken, as the interface and the address alone identify the entry. The same
  // address with another length can therefore not be addressed separately.
  base::Result<void> DeleteAddress(std::uint64_t luid, const netip::Addr& addr) override {
    VL_NEED(remove, deleteUnicastIpAddressEntry, DeleteUnicastIpAddressEntry);
    auto row = addressRow(luid, addr);
    if (!row) return base::Fail(row.error());
    if (auto code = (*remove)(&*row); code != NO_ERROR) {
      return base::Fail(systemError("DeleteUnicastIpAddressEntry", code));
    }
    return base::Ok();
  }

  // A missing function, an unknown index and an interface without an alias all give nullopt;
  // callers skip such an interface and cannot tell the reasons apart.
  std::optional<ipLink> Link(std::uint32_t index) override {
    if (api().getIfEntry2 == nullptr) return std::nullopt;
    MIB_IF_ROW2 row;
    // GetIfEntry2 looks at the LUID before the index, so the LUID must be zero for the index to be
    // used.
    std::memset(&row, 0, sizeof row);
    row.InterfaceIndex = index;
    if (api().getIfEntry2(&row) != NO_ERROR) return std::nullopt;
    // wcsnlen stops at the array's size in elements, so an alias that fills the array without a
    // NUL is not read past its end.
    std::string name =
        base::Narrow({row.Alias, wcsnlen(row.Alias, sizeof row.Alias / sizeof row.Alias[0])});
    if (name.empty()) return std::nullopt;
    return ipLink{std::move(name), row.OperStatus == IfOperStatusUp};
  }

 private:
  // The initializer must run first: it writes defaults over the whole, until then uninitialized,
  // row, and the assignments after it replace some of them. The interface is named by LUID only.
  static base::Result<MIB_IPFORWARD_ROW2> routeRow(std::uint64_t luid, const netip::Prefix& dst,
                                                   const netip::Addr& nextHop) {
    VL_NEED(init, initializeIpForwardEntry, InitializeIpForwardEntry);
    MIB_IPFORWARD_ROW2 row;
    (*init)(&row);
    row.InterfaceLuid.Value = luid;
    row.DestinationPrefix.Prefix = sockaddrOf(dst.Masked().Addr());
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(dst.Bits());
    row.NextHop = sockaddrOf(nextHop);
    // Windows ranks a route by the sum of route and interface metric, so 0 leaves the ranking to
    // the interface's metric.
    row.Metric = 0;
    row.Protocol = RouteProtocolNetMgmt;  // 3: static, set by network management
    return row;
  }

  // Holds what creating and deleting have in common; CreateAddress adds the length and state
  // afterwards. The zone is dropped because the LUID already says which interface is meant.
  static base::Result<MIB_UNICASTIPADDRESS_ROW> addressRow(std::uint64_t luid,
                                                           const netip::Addr& addr) {
    VL_NEED(init, initializeUnicastIpAddressEntry, InitializeUnicastIpAddressEntry);
    MIB_UNICASTIPADDRESS_ROW row;
    (*init)(&row);
    row.InterfaceLuid.Value = luid;
    row.Address = sockaddrOf(addr.WithZone(""));
    return row;
  }

  // The interface's row of the family as the system has it. Where the
  // system cannot read the row (Wine), the fields the operations read come
  // from the adapter list; such a row cannot be written back, as the same
  // system has no function to write it.
  static base::Result<MIB_IPINTERFACE_ROW> interfaceRow(bool ipv6, std::uint64_t luid) {
    const functions& f = api();
    MIB_IPINTERFACE_ROW row;
    // Both functions are required, as the row is uninitialized until the first has filled it.
    // Family and LUID together form the key of the read.
    if (f.getIpInterfaceEntry != nullptr && f.initializeIpInterfaceEntry != nullptr) {
      f.initializeIpInterfaceEntry(&row);
      row.Family = familyOf(ipv6);
      row.InterfaceLuid.Value = luid;
      if (auto code = f.getIpInterfaceEntry(&row); code != NO_ERROR) {
        return base::Fail(systemError("GetIpInterfaceEntry", code));
      }
      return row;
    }
    VL_NEED(list, getAdaptersAddresses, GetAdaptersAddresses);
    // The list's size is the system's to say; a few tries, within a bound.
    constexpr ULONG kMaxList = 4 << 20;
    // In and out: on overflow the call stores the size it needs, and the next round allocates
    // that. The list can grow between two calls, hence more than one retry. When the tries run out
    // or more than 4 MiB is asked for, code is still the overflow error and is returned below.
    ULONG size = 16 << 10;
    std::vector<std::uint64_t> buf;  // 8-byte aligned
    ULONG code = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && code == ERROR_BUFFER_OVERFLOW && size <= kMaxList; i++) {
      // Rounds up to whole 8-byte words: 20001 bytes become 2501 words, or 20008 bytes.
      buf.assign((size + 7) / 8, 0);
      code = (*list)(familyOf(ipv6),
                     GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                     nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    }
    if (code != NO_ERROR) return base::Fail(systemError("GetAdaptersAddresses", code));
    // The entries are linked by pointers into buf, so buf must live until the needed values are
    // copied into row.
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a != nullptr; a = a->Next) {
      if (a->Luid.Value != luid) continue;
      // Each family has its own index, 0 when the adapter does not run it. Leaving the loop ends
      // in ERROR_NOT_FOUND, which changeInterface accepts for IPv6.
      if ((ipv6 ? a->Ipv6IfIndex : a->IfIndex) == 0) break;  // not of this family
      std::memset(&row, 0, sizeof row);
      row.Family = familyOf(ipv6);
      row.InterfaceLuid.Value = luid;
      row.InterfaceIndex = ipv6 ? a->Ipv6IfIndex : a->IfIndex;
      row.Metric = ipv6 ? a->Ipv6Metric : a->Ipv4Metric;
      row.NlMtu = a->Mtu;
      // The adapter list has no such flag, so the metric is reported as automatic; the site prefix
      // length stays 0 from the memset.
      row.UseAutomaticMetric = TRUE;
      return row;
    }
    return base::Fail(systemError("GetAdaptersAddresses", ERROR_NOT_FOUND));
  }
};

// helperOps keeps only a reference, so the helper is static to outlive each of the short-lived
// objects returned here.
helperOps ops() {
  static systemHelper helper;
  return helperOps(helper);
}

}  // namespace

// This and the functions after it forward to helperOps unchanged; argument checks and error
// wording are done there.
base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface) {
  return ops().DefaultGateway(ipv6, iface);
}

base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) {
  return ops().DefaultInterface(ipv6, avoid);
}

base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
    std::span<const netip::Prefix> prefixes) {
  return ops().RouteInterfaces(prefixes);
}

// Gives one outcome per route, in the order of routes; a route that fails does not stop those
// after it.
Outcomes writeRoutes(const base::Context& ctx, bool add, std::span<const Route> routes,
                     bool hosts) {
  return ops().WriteRoutes(ctx, add, routes, hosts);
}

base::Result<void> AddAddr(std::string_view iface, const netip::Prefix& prefix) {
  return ops().AddAddr(iface, prefix);
}

base::Result<void> SetAddrs(std::string_view iface, std::span<const netip::Prefix> prefixes) {
  return ops().SetAddrs(iface, prefixes);
}

base::Result<void> SetMTU(std::string_view iface, int mtu) {
  return ops().SetMTU(iface, mtu);
}

base::Result<void> SetMetric(std::string_view iface, std::uint32_t metric) {
  return ops().SetMetric(iface, metric);
}

base::Result<std::vector<netip::Prefix>> Addrs(std::string_view iface) {
  return ops().Addrs(iface);
}

}  // namespace ifconfig
