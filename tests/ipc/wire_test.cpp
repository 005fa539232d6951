// The wire format: JSON conventions, strict request and parameter decoding,
// lenient message decoding, and line framing limits.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "ipc/records.h"
#include "net/bufreader.h"
#include "net/pipe.h"

namespace ipc {
namespace {

// The input holds U+2028 and U+2029 as UTF-8, and the byte 0xff, which is never valid in UTF-8.
TEST(Encode, EscapesMarkupAndSeparatorsAndReplacesBadBytes) {
  Json j = Json::object();
  j["a"] = "<b>&\xe2\x80\xa8\xe2\x80\xa9";
  j["bad"] = std::string("x\xff y");
  j["list"] = nullptr;
  EXPECT_EQ(Encode(j), R"({"a":"\u003cb\u003e\u0026\u2028\u2029","bad":"x)"
                       "\xef\xbf\xbd"
                       R"( y","list":null})");
}

TEST(Encode, MessagesKeepMemberOrderAndLeaveOutEmptyMembers) {
  Message resp;
  resp.ID = 7;
  resp.Result = Json::object();
  EXPECT_EQ(EncodeMessage(resp), R"({"id":7,"result":{}})");
  // A response with an id but neither result nor error still writes "result":null, so the client
  // can tell it is an answer.
  Message nullResult;
  nullResult.ID = 3;
  EXPECT_EQ(EncodeMessage(nullResult), R"({"id":3,"result":null})");
  // An id left at 0 is not written, which is how a refusal tied to no request looks on the wire.
  Message refusal;
  refusal.Error = ipc::Error{"denied", "no"};
  EXPECT_EQ(EncodeMessage(refusal), R"({"error":{"code":"denied","message":"no"}})");
  Message ev;
  ev.Event = "state";
  ev.Data = Json{{"state", "connected"}};
  EXPECT_EQ(EncodeMessage(ev), R"({"event":"state","data":{"state":"connected"}})");
  // Null parameters leave out the "params" member altogether.
  EXPECT_EQ(EncodeRequest(Request{1, "hello", nullptr}), R"({"id":1,"method":"hello"})");
}

TEST(DecodeRequest, IsStrict) {
  struct Case {
    std::string line;
    std::string err;  // empty: accepted
  } cases[] = {
      {R"({"id":1,"method":"list"})", ""},
      {R"({"ID":2,"Method":"get","PARAMS":{"name":"a"}})", ""},
      {R"({"id":0,"method":"list"})", "request id 0"},
      {R"({"method":"list"})", "request id 0"},
      {R"({"id":1,"method":""})", "request without a method"},
      {R"({"id":1,"method":"list","extra":1})", R"(unknown field "extra")"},
      {R"({"id":-1,"method":"list"})", R"(field "id": want an unsigned 64-bit integer)"},
      {R"({"id":1.5,"method":"list"})", R"(field "id": want an unsigned 64-bit integer)"},
      {R"({"id":1,"method":7})", R"(field "method": want a string)"},
      {R"([1,2])", "cannot decode array into an object"},
      {R"({"id":1,)", "syntax error"},
      {std::string(100, '[') + std::string(100, ']'), "JSON nested too deeply"},
  };
  // Member names match in any letter case, and a missing id reads as 0 and is refused as such. The
  // last case is balanced JSON, 100 arrays deep, so it fails for its depth and not for its syntax.
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.line << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.line;
      // Looks for the expected text anywhere in the message, so a parser may add details around
      // it.
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos)
          << c.line << ": " << r.error().Message();
    }
  }
  // The table checks only that this line is accepted; here the values must have reached the right
  // fields despite the odd case.
  auto r = DecodeRequest(R"({"ID":2,"Method":"get","PARAMS":{"name":"a"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 2u);
  EXPECT_EQ(r->Params["name"], "a");
}

// Unknown members are skipped, in the message and inside its error, so a peer may add some without
// breaking this side. A known member of the wrong type still fails, as the string id shows.
TEST(DecodeMessage, IsLenient) {
  auto m = DecodeMessage(
      R"({"id":9,"result":{"x":1},"extra":true,"error":{"code":"busy","message":"m","more":1}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, 9u);
  EXPECT_EQ(m->Result["x"], 1);
  ASSERT_TRUE(m->Error);
  EXPECT_EQ(m->Error->Code, "busy");
  EXPECT_FALSE(DecodeMessage(R"({"id":"x"})"));
}

TEST(DecodeParams, StrictWithCodedErrors) {
  auto ok = DecodeParams<PutParams>(Json{{"Name", "a"}, {"text", "t"}, {"create", true}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Name, "a");
  EXPECT_TRUE(ok->Create);
  // Null and an empty object both count as no parameters.
  EXPECT_TRUE(DecodeParams<EmptyParams>(nullptr));
  EXPECT_TRUE(DecodeParams<EmptyParams>(Json::object()));

  struct Case {
    Json params;
    std::string message;
  } cases[] = {
      {Json{{"name", "a"}, {"extra", 1}}, R"(parameters: unknown field "extra")"},
      {Json{{"name", 5}}, R"(parameters: field "name": want a string)"},
      {Json::array(), "parameters: cannot decode array into an object"},
  };
  for (const auto& c : cases) {
    // Failures carry the kInvalid code, and "parameters: " before the decoder's own text.
    auto r = DecodeParams<NameParams>(c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_TRUE(IsCode(r.error(), code::kInvalid));
    EXPECT_EQ(r.error().As<ipc::Error>()->Message, c.message);
  }
  // A type without fields is just as strict: any member is unknown to it.
  auto shutdown = DecodeParams<EmptyParams>(Json{{"now", true}});
  EXPECT_FALSE(shutdown);
}

// The code is part of the error value, not of its text: it survives wrapping with %w, while a
// plain error that merely begins with "busy:" has none.
TEST(Errorf, CarriesItsCodeThroughWrapping) {
  base::Error e = Errorf(code::kBusy, "%s is connected", "office");
  EXPECT_EQ(e.Message(), "busy: office is connected");
  EXPECT_TRUE(IsCode(base::Errorf("connect: %w", e), code::kBusy));
  EXPECT_FALSE(IsCode(e, code::kInvalid));
  EXPECT_FALSE(IsCode(base::Error("busy: plain"), code::kBusy));
}

// Writes `data` into one end of a pipe from a thread and reads lines from
// the other end until the input ends.
struct Lines {
  std::vector<std::string> lines;
  // Set whenever readAll returns, since its loop ends only on an error; the tests use it without
  // checking.
  std::optional<base::Error> err;
};
// With `keepOpen` the writer leaves its end open, as a client that waits.
Lines readAll(const std::string& data, bool keepOpen = false) {
  auto [a, b] = net::Pipe(1 << 16);
  // Writes from its own thread, so input larger than the pipe takes at once cannot block before
  // reading starts. The raw pointer stays valid because a lives until the join.
  std::thread writer([&, w = a.get()] {
    (void)w->Write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!keepOpen) (void)w->Close();
  });
  // Turns a reader that waits forever into a timeout error, which the tests then see in err.
  b->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
  Lines out;
  LineReader rd(*b);
  for (;;) {
    auto l = rd.ReadLine();
    if (!l) {
      out.err = l.error();
      break;
    }
    out.lines.push_back(*l);
  }
  (void)b->Close();
  // The read end is closed by now, so a writer still blocked after an early stop is released and
  // the join returns.
  writer.join();
  return out;
}

TEST(LineReader, SplitsAndStripsLineEnds) {
  auto r = readAll("a\r\n\nb\r\r\n{}\n");
  // All carriage returns before the line feed go, so "b\r\r\n" gives "b". An empty line is kept as
  // an empty string.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "", "b", "{}"}));
  EXPECT_TRUE(r.err->Is(net::kEOF));

  // The unfinished "half" is not handed out as a line; the different error is its only trace.
  auto partial = readAll("a\nhalf");
  EXPECT_EQ(partial.lines, std::vector<std::string>{"a"});
  EXPECT_TRUE(partial.err->Is(net::kUnexpectedEOF));
}

TEST(LineReader, LimitCountsTheLineFeed) {
  // With its line feed this line is exactly kMaxLine bytes, the longest allowed.
  std::string longest(kMaxLine - 1, 'x');
  auto ok = readAll(longest + "\nnext\n");
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), kMaxLine - 1);
  EXPECT_EQ(ok.lines[1], "next");

  // One byte more: kMaxLine bytes of text, and the line feed no longer fits.
  auto tooLong = readAll(longest + "x\n");
  EXPECT_TRUE(tooLong.lines.empty());
  EXPECT_TRUE(tooLong.err->Is(kMessageTooLong));

  // Without any line feed the reader stops at the limit, not at the end,
  // and does not wait for more once the limit is reached.
  auto endless = readAll(std::string(kMaxLine + 70000, 'y'));
  EXPECT_TRUE(endless.err->Is(kMessageTooLong));
  // Exactly at the limit with the writer's end open, so no end of input can help: a reader wanting
  // one more byte would fail with the timeout instead.
  auto waiting = readAll(std::string(kMaxLine, 'z'), true);
  EXPECT_TRUE(waiting.err->Is(kMessageTooLong)) << waiting.err->Message();
}

}  // namespace
}  // namespace ipc
