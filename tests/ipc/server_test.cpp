// The control server and client over this platform's real transport:
// admission, strict requests, coded errors, events beside responses,
// concurrency and ends.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerTest, AnswersResultsAndCodedErrors) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto echo = Call(*c, "echo", Json{{"x", "<&>"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ((*echo)["x"], "<&>");
  // The handler's empty optional reaches the client as an empty object, not as null.
  EXPECT_EQ(*Call(*c, "none"), Json::object());

  struct Case {
    std::string method;
    std::string code;
    std::string message;
  } cases[] = {
      {"busy", "busy", "a is connected"},
      {"plain", "internal", "disk on fire"},
      {"crash", "internal", "panic: boom"},
      {"nosuch", "method", R"(unknown method "nosuch")"},
  };
  // A coded error keeps its code and bare message. A plain error and an exception both arrive as
  // "internal", the exception with "panic: " before its text.
  for (const auto& k : cases) {
    auto r = Call(*c, k.method);
    ASSERT_FALSE(r) << k.method;
    const ipc::Error* e = r.error().As<ipc::Error>();
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Code, k.code);
    EXPECT_EQ(e->Message, k.message);
  }
  // The connection survives all of them.
  EXPECT_TRUE(Call(*c, "none"));
  // Waiting for the record, not looking once, keeps the test independent of whether the log or the
  // reply comes first.
  EXPECT_TRUE(log_->WaitFor("request failed", kWait));
}

// The bad lines are a zero id, an unknown member, text that is not JSON and an empty method. Each
// ends its connection, so each needs a new one.
TEST_F(ServerTest, BadRequestsCloseWithoutReply) {
  Start();
  for (std::string line : {R"({"id":0,"method":"list"})", R"({"id":1,"method":"list","x":1})",
                           R"(not json)", R"({"id":1,"method":""})"}) {
    auto c = Raw();
    // One good request first shows the connection was admitted and working.
    send(*c, std::string(R"({"id":1,"method":"none"})") + "\r");
    LineReader rd(*c);
    auto first = rd.ReadLine();
    ASSERT_TRUE(first) << line;
    // The request carried a carriage return before its line feed, so this answer also shows that
    // such line ends are accepted.
    EXPECT_EQ(*first, R"({"id":1,"result":{}})");
    send(*c, line);
    auto next = rd.ReadLine();
    ASSERT_FALSE(next) << line << " answered " << *next;
    // kEOF, unlike kUnexpectedEOF, means that not even part of a line came before the close.
    EXPECT_TRUE(next.error().Is(net::kEOF)) << next.error().Message();
  }
}

TEST_F(ServerTest, TooLongLineEndsTheConnection) {
  Start();
  auto c = Raw();
  std::string huge(kMaxLine + 10, 'a');
  // Written from a second thread because the server may stop reading at the limit; a blocked Write
  // here would keep the test from ever reaching ReadLine.
  std::thread writer([&] {
    (void)c->Write({reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()});
  });
  LineReader rd(*c);
  auto r = rd.ReadLine();
  ASSERT_FALSE(r);
  // The server closed; the client did not just give up waiting.
  EXPECT_FALSE(r.error().Is(net::kTimeout));
  (void)c->Close();
  // The connection is closed first so that a Write still in progress ends and the join cannot
  // hang.
  writer.join();
}

TEST_F(ServerTest, RefusedPeerGetsOneLineThenTheEnd) {
  Start([](const Peer&) { return false; });
  {
    auto c = Raw();
    send(*c, R"({"id":1,"method":"none"})");
    LineReader rd(*c);
    auto line = rd.ReadLine();
    ASSERT_TRUE(line);
    // The refusal has no id: it answers the connection, not the request sent above.
    EXPECT_EQ(
        *line,
        R"({"error":{"code":"denied","message":"not allowed to control the vesperlin daemon"}})");
    auto end = rd.ReadLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(net::kEOF));
  }
  // Dialing still succeeds for a refused peer; the client reports the refusal as the error of its
  // calls.
  auto client = Connect();
  auto r = Call(*client, "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), code::kDenied)) << r.error().Message();
  // Later calls keep failing the same way.
  EXPECT_TRUE(IsCode(Call(*client, "none").error(), code::kDenied));
  EXPECT_TRUE(log_->WaitFor("control connection refused", kWait));
}

TEST_F(ServerTest, EventsArriveOnceBesideResponses) {
  Start();
  auto c = Connect();
  EXPECT_EQ(*Call(*c, "subscribe"), Json::object());
  EXPECT_EQ(*Call(*c, "subscribe"), Json::object());
  for (int i = 1; i <= 3; ++i) {
    // Each event is awaited before the next value goes into the slot, so no value can be replaced
    // before it was emitted.
    handler_->emitNow.Replace(Json(i));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto ev = c->Events().Next(ctx);
    cancel();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Name, "tick");
    EXPECT_EQ(ev->Data, Json(i));
    EXPECT_TRUE(Call(*c, "echo", Json{{"i", i}}));
  }
  EXPECT_FALSE(c->Events().TryNext());
  // Two subscribers would take from the same slot and still emit each value once, so only this
  // count shows that the second "subscribe" started nothing.
  EXPECT_EQ(handler_->subscriptions.load(), 1);
}

TEST_F(ServerTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  Start();
  auto c = Connect();
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // Every call sends a different number, since k stays below 100: caller 3 sends 300 to 319.
        // An answer given to the wrong caller therefore shows up as a mismatch.
        auto r = Call(*c, "echo", Json{{"n", i * 100 + k}});
        if (r && (*r)["n"] == i * 100 + k) ++right;
      }
    });
  }
  for (auto& t : callers) t.join();
  // 8 callers with 20 calls each.
  EXPECT_EQ(right.load(), 160);
}

TEST_F(ServerTest, CallWhoseContextEndsLeavesTheClientWorking) {
  Start();
  auto c = Connect();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    // Ends the call while the server holds it.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Uses the client directly because the fixture's Call makes its own context, and this test must
  // cancel the call.
  auto r = c->Call(ctx, "wait");
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  // Lets the handler return, so that an answer arrives for a call nobody waits for any more.
  handler_->release.Replace(true);
  // The late answer to "wait" is dropped; the next call gets its own.
  auto next = Call(*c, "echo", Json{{"after", true}});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)["after"], true);
}

TEST_F(ServerTest, StoppingTheServerEndsClients) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(Call(*c, "subscribe"));
  Stop();
  // Safe to read after the join in Stop. Ending by cancellation counts as success.
  EXPECT_TRUE(served_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  EXPECT_FALSE(c->Events().Next(ctx));  // closed, not timed out
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(c->Events().Closed());
  auto r = Call(*c, "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionClosed)) << r.error().Message();
#ifdef __linux__
  // listener_ still exists at this point, so it is the end of Serve, not the listener's
  // destruction, that removed the socket file.
  EXPECT_FALSE(std::filesystem::exists(path_));
#endif
}

}  // namespace
}  // namespace ipc
