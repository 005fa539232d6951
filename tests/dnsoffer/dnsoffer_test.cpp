#include "dnsoffer/dnsoffer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dnsoffer/values.h"

namespace dnsoffer {
namespace {

using testvalues::alpn;
using testvalues::text;

TEST(Params, Table) {
  struct Case {
    std::string name;
    Params svc;
    ServiceParams want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {Proto::kDNS, 0, ""}},
      {"port only", {{3, {0x03, 0x55}}}, {Proto::kDNS, 853, ""}},
      {"h2 with path and port",
       {{1, alpn({"h2"})}, {3, {0x01, 0xbb}}, {7, text("/dns-query{?dns}")}},
       {Proto::kHTTPS, 443, "/dns-query{?dns}"}},
      {"h3 without path", {{1, alpn({"h3"})}}, {Proto::kHTTPS, 0, ""}},
      {"dot ignores the path", {{1, alpn({"dot"})}, {7, text("/x")}}, {Proto::kTLS, 0, ""}},
      {"first known id wins", {{1, alpn({"doq", "dot", "h2"})}}, {Proto::kTLS, 0, ""}},
      {"only doq", {{1, alpn({"doq"})}}, {Proto::kOther, 0, ""}},
      {"empty alpn", {{1, {}}}, {Proto::kOther, 0, ""}},
      {"empty id then h2", {{1, alpn({"", "h2"})}}, {Proto::kHTTPS, 0, ""}},
      {"entry past the end", {{1, {3, 'd', 'o'}}}, {Proto::kOther, 0, ""}},
      {"length equal to what is left", {{1, {2, 'h', '2'}}, {}}, {Proto::kHTTPS, 0, ""}},
      {"h2 cut short", {{1, {2, 'h'}}}, {Proto::kOther, 0, ""}},
      {"good entry then a bad one", {{1, {3, 'd', 'o', 'q', 9, 'x'}}}, {Proto::kOther, 0, ""}},
      {"port of 1 byte", {{3, {53}}}, {Proto::kDNS, 0, ""}},
      {"port of 3 bytes", {{1, alpn({"dot"})}, {3, {0, 3, 0x55}}}, {Proto::kTLS, 0, ""}},
      {"h2 in other case", {{1, alpn({"H2"})}}, {Proto::kOther, 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeServiceParams(c.svc);
    EXPECT_EQ(got.Proto, c.want.Proto);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.Path, c.want.Path);
  }
}

}  // namespace
}  // namespace dnsoffer
