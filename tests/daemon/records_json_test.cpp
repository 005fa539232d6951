// Whatever bytes a server or a log line brings, every record the control
// protocol writes is valid JSON: invalid UTF-8 becomes U+FFFD, never a throw.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/json.h"
#include "ipc/json.h"
#include "ipc/protocol.h"
#include "ringlog/ringlog.h"
#include "routecheck/routecheck.h"

namespace daemond {
namespace {

// Puts one malformed string into each record built here, encodes the record with the ipc functions
// and checks the text that comes out. Every case is a function returning its encoded text, so one
// loop can hold them all to the same checks. The string breaks UTF-8 twice: \xff never occurs in
// UTF-8, and \xc3 needs a continuation byte but is followed by a parenthesis.
const std::string kBad = "https://\xff\xc3(.example";  // a lone byte and a broken sequence
const std::string kFFFD = "\xef\xbf\xbd";

TEST(RecordsJSON, InvalidUTF8IsReplacedInEveryKindOfRecord) {
  struct Case {
    const char* name;
    std::function<std::string()> write;
  } cases[] = {
      {"log record",
       [] {
         ringlog::Record r;
         r.Msg = "dial " + kBad;
         // The bad text is a key as well as a value, since both end up as JSON strings.
         r.Attrs = std::make_shared<ringlog::AttrMap>(ringlog::AttrMap{{kBad, kBad}});
         ipc::Message m;
         m.Event = "log";
         m.Data = ipc::Json(r);
         return ipc::EncodeMessage(m);
       }},
      {"status",
       [] {
         engine::Status s;
         s.LastError = "resolving " + kBad;
         s.MovedTo = kBad;
         ipc::Message m;
         m.ID = 1;
         m.Result = ipc::Json(s);
         return ipc::EncodeMessage(m);
       }},
      {"route conflict",
       [] {
         routecheck::Conflict c;
         c.With = kBad;
         c.Interface = kBad;
         return ipc::Encode(ipc::Json(c));
       }},
      {"error",
       [] {
         ipc::Message m;
         m.ID = 2;
         m.Error = ipc::Error{"internal", kBad};
         return ipc::EncodeMessage(m);
       }},
      {"request",
       [] {
         ipc::Request r;
         r.ID = 3;
         r.Method = kBad;
         r.Params = ipc::Json{{kBad, kBad}};
         return ipc::EncodeRequest(r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    ASSERT_NO_THROW(text = c.write());
    // Each broken byte gives its own U+FFFD, and the parenthesis after \xc3 must survive, not be
    // swallowed with it.
    EXPECT_NE(text.find("https://" + kFFFD + kFFFD + "(.example"), std::string::npos) << text;
    EXPECT_TRUE(ipc::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace daemond
