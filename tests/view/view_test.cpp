// The presentation from states to the exact texts, entries and balloons, in
// English and in Simplified Chinese.
#include "view/view.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "i18n/i18n.h"

namespace view {
namespace {

using engine::State;

// The presentation functions take their texts from the language set last, and several tests here
// switch to zh-Hans halfway. Resetting to English before and after each test makes the English
// expectations independent of the order in which the tests run.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::Set("en"); }
  void TearDown() override { i18n::Set("en"); }
};

// Meant for literals that are known to parse, because the result is dereferenced without a check.
netip::Prefix prefix(std::string_view s) {
  return *netip::Prefix::Parse(s);
}

// A status record of one tunnel.
ipc::Status status(std::string tunnel, State s, std::string transport = "h3",
                   std::string lastError = "") {
  ipc::Status st;
  st.Tunnel = std::move(tunnel);
  st.Engine.State = s;
  st.Engine.Transport = std::move(transport);
  st.Engine.LastError = std::move(lastError);
  return st;
}

// An online state whose top-level record is `top`, with `top` also the one
// entry of its active list when it is busy.
model::State online(ipc::Status top, std::vector<ipc::TunnelInfo> tunnels = {}) {
  model::State st;
  st.Conn = model::Conn::kOnline;
  // The copy has to be taken before top is moved into the state on the next line; afterwards top
  // no longer holds a usable record.
  ipc::Status entry = top;
  st.Status = std::move(top);
  // What counts is the tunnel's name, not its state: a refused or stopped status with a name gets
  // an entry as well, while a default ipc::Status{} leaves the list empty, which stands for an
  // idle service.
  if (!entry.Tunnel.empty()) st.Status.Active.push_back(std::move(entry));
  st.Tunnels = std::move(tunnels);
  return st;
}

// The status and the tunnel list stay at their defaults, as in an app that has not heard from the
// service.
model::State offline(model::Conn c, std::string err = "") {
  model::State st;
  st.Conn = c;
  st.Err = std::move(err);
  return st;
}

// The menu as text lines, submenus indented: "-" a separator, "[x]" checked,
// "(off)" disabled, "#N" the action, "@T" the tunnel.
std::vector<std::string> lines(const std::vector<Entry>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    // A separator is reduced to its dash, so whatever else such an entry might carry does not show
    // up in the expected lines.
    if (e.Separator) {
      out.push_back(indent + "-");
      continue;
    }
    std::string l = indent + e.Title;
    if (e.Checked) l += " [x]";
    if (e.Disabled) l += " (off)";
    // The number is the enumerator's value, so reordering Action changes the expected menus
    // throughout this file. Entries without an action, such as the status line at the top, get no
    // number.
    if (e.Act != Action::kNone) l += " #" + std::to_string(static_cast<int>(e.Act));
    if (!e.Tunnel.empty()) l += " @" + e.Tunnel;
    out.push_back(l);
    // Children follow their parent directly, two spaces deeper, so a submenu reads as an indented
    // block. An entry without children adds nothing here.
    auto sub = lines(e.Children, indent + "  ");
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST_F(ViewTest, SmallTexts) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB,
  // and 1023.999 rounds up to "1024.0 KiB". Plain bytes have no decimal, and the largest 64-bit
  // value still has a unit.
  struct {
    std::uint64_t n;
    const char* want;
  } bytes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"},
               {5ull << 30, "5.0 GiB"},
               {~0ull, "16.0 EiB"}};
  for (const auto& c : bytes) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;

  engine::Drops d;
  EXPECT_EQ(DropsText(0, d), "0 packets");
  d.Malformed = 1;
  EXPECT_EQ(DropsText(1, d), "1 packet (1 malformed)");
  // The total is passed separately from the reasons; here 2 + 3 + 4 gives the 9. The two reasons
  // at zero are left out of the brackets, and with no reason at all, as in the first check, the
  // brackets go too.
  d = {.NotOurs = 2, .Disconnected = 3, .SessionEnding = 0, .Malformed = 0, .DeviceWrite = 4};
  EXPECT_EQ(DropsText(9, d),
            "9 packets (2 with a source not the tunnel's, 3 while disconnected, 4 the device "
            "could not take)");

  EXPECT_EQ(capitalize("connected (HTTP/3)"), "Connected (HTTP/3)");
  // The first character may take more than one byte, so é has to be changed as a whole. Text
  // without letter case, and empty text, come back as they were.
  EXPECT_EQ(capitalize("éte"), "Éte");
  EXPECT_EQ(capitalize("已连接"), "已连接");
  EXPECT_EQ(capitalize(""), "");

  EXPECT_EQ(firstLine("dial: refused\nsecond line"), "dial: refused");
  // The limit is 200 characters with the ellipsis included: 201 characters become 199 and "…",
  // while exactly 200 are left alone.
  std::string long201(201, 'x');
  EXPECT_EQ(firstLine(long201), std::string(199, 'x') + "…");
  EXPECT_EQ(firstLine(std::string(200, 'x')), std::string(200, 'x'));
  // Characters, not bytes: 200 three-byte characters stay whole.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "错";
  // The cut falls after 199 characters of three bytes each, at byte 597, and so does not split a
  // character.
  EXPECT_EQ(firstLine(wide), wide.substr(0, 199 * 3) + "…");
  // A server's text never puts a control character on the screen.
  EXPECT_EQ(firstLine("bad\x1b[2Jtext\r"), "bad\\x1b[2Jtext\\r");

  EXPECT_EQ(StateName(State::kReconnecting), "reconnecting");
  // A value outside the enumeration, as a newer service might send, is shown by its number instead
  // of failing.
  EXPECT_EQ(StateName(static_cast<State>(9)), "state(9)");
  // Names that are not in the table, here "auto" and the empty string, pass through unchanged.
  for (auto [t, want] : {std::pair{"h1", "HTTP/1.1"},
                         {"h2", "HTTP/2"},
                         {"h3", "HTTP/3"},
                         {"auto", "auto"},
                         {"", ""}}) {
    EXPECT_EQ(TransportName(t), want);
  }

  Conflict between{"10.0.0.0/8", "home", "10.1.0.0/16", ""};
  Conflict local{"192.168.1.0/24", "", "192.168.0.0/16", "eth0"};
  EXPECT_EQ(ConflictText(between), "10.0.0.0/8 overlaps home's 10.1.0.0/16");
  EXPECT_EQ(ConflictText(local), "192.168.1.0/24 overlaps the local network 192.168.0.0/16 (eth0)");
  EXPECT_EQ(ConflictFrom(ipc::Json::parse(
                R"({"route":"10.0.0.0/8","with":"home","other":"10.1.0.0/16","extra":1})")),
            between);
  // Fields of the wrong type are treated as absent, and a value that is not an object gives an
  // empty Conflict. Neither throws, so an odd record cannot stop the display; the unknown key
  // "extra" above is ignored in the same way.
  EXPECT_EQ(ConflictFrom(ipc::Json::parse(R"({"route":7,"other":null})")), Conflict{});
  EXPECT_EQ(ConflictFrom(ipc::Json::parse("[1]")), Conflict{});
}

TEST_F(ViewTest, Describe) {
  ipc::Status two = status("office", State::kConnected, "h3");
  // The initialiser copies two before the assignment takes effect, so the entry for office has an
  // empty active list of its own.
  two.Active = {two, status("home", State::kConnecting)};
  model::State twoActive = online(two);
  // online() puts just the top-level record in the active list, which would lose home. Putting the
  // two-entry list back is what leads to "(and 1 more)".
  twoActive.Status.Active = two.Active;

  struct {
    const char* name;
    model::State st;
    Icon icon;
    const char* line;
    const char* tooltip;
    const char* tunnel;
  } cases[] = {
      {"connecting", offline(model::Conn::kConnecting), Icon::kOffline,
       "Looking for the Vesperlin service…", "Vesperlin: looking for the service", ""},
      {"unavailable", offline(model::Conn::kUnavailable, "dial: no such file"), Icon::kOffline,
       "The Vesperlin service is not running", "Vesperlin: the service is not running", ""},
      {"denied", offline(model::Conn::kDenied), Icon::kOffline,
       "You may not use the Vesperlin service", "Vesperlin: access denied", ""},
      {"incompatible", offline(model::Conn::kIncompatible), Icon::kOffline,
       "The Vesperlin service is a different version", "Vesperlin: service version mismatch", ""},
      {"idle", online(ipc::Status{}), Icon::kIdle, "Disconnected", "Vesperlin: Disconnected", ""},
      {"connected", online(status("office", State::kConnected, "h3")), Icon::kConnected,
       "office: connected (HTTP/3)", "Vesperlin: office: connected (HTTP/3)", "office"},
      {"reconnecting", online(status("office", State::kReconnecting)), Icon::kConnecting,
       "office: reconnecting…", "Vesperlin: office: reconnecting…", "office"},
      {"refused", online(status("office", State::kRefused)), Icon::kError,
       "office: refused by the server", "Vesperlin: office: refused by the server", ""},
      {"stopped on error", online(status("office", State::kStopped, "", "tls: bad certificate")),
       Icon::kError, "office: stopped on an error", "Vesperlin: office: stopped on an error", ""},
      {"stopped", online(status("office", State::kStopped)), Icon::kIdle, "Disconnected",
       "Vesperlin: Disconnected", ""},
      {"two active", twoActive, Icon::kConnected, "office: connected (HTTP/3) (and 1 more)",
       "Vesperlin: office: connected (HTTP/3) (and 1 more)", "office"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The word for the service is passed in and placed in the sentence as given, which is why the
    // Chinese calls below pass their own word. In the refused and stopped cases the tunnel comes
    // back empty even where the line still names it, so a caller cannot use it to find the tunnel
    // last shown.
    Description d = Describe("service", c.st);
    EXPECT_EQ(d.Icon, c.icon);
    EXPECT_EQ(d.Line, c.line);
    EXPECT_EQ(d.Tooltip, c.tooltip);
    EXPECT_EQ(d.Tunnel, c.tunnel);
  }

  // The notification area holds 127 characters.
  model::State longName = online(status(std::string(200, 'n'), State::kConnecting));
  // "Vesperlin: " takes 11 characters, 115 of the name follow and the ellipsis is the last one: 11
  // + 115 + 1 = 127. The cut is made on the finished tooltip, prefix included.
  std::string tip = Describe("service", longName).Tooltip;
  EXPECT_EQ(tip, "Vesperlin: " + std::string(115, 'n') + "…");

  i18n::Set("zh-Hans");
  Description zh = Describe("服务", online(status("office", State::kConnected, "h2")));
  // The separator is part of the translation as well: Chinese uses the full-width colon with no
  // space after it.
  EXPECT_EQ(zh.Line, "office：已连接 (HTTP/2)");
  EXPECT_EQ(zh.Tooltip, "Vesperlin：office：已连接 (HTTP/2)");
  EXPECT_EQ(Describe("服务", offline(model::Conn::kUnavailable)).Line, "Vesperlin 服务未运行");
}

TEST_F(ViewTest, MenuWithoutTheService) {
  const Lines english = {
      "The Vesperlin Service is not running",
      "Install the Service… #11",
      "Try Again #13",
      "Manage Tunnels… #9",
      "Show Log… #10",
      "-",
      "Start at sign-in #14",
      "About Vesperlin #15",
      "Exit #16",
  };
  // With nothing installed the menu offers to install the service and has no entry to uninstall
  // it. The second option is the sign-in setting, which is false here and true in the Chinese
  // half, where the entry gains its check mark.
  EXPECT_EQ(lines(Menu(offline(model::Conn::kUnavailable),
                       DefaultMenuOptions(Installation::kNotInstalled, false))),
            english);

  i18n::Set("zh-Hans");
  const Lines chinese = {
      "Vesperlin 服务未运行", "安装服务… #11",      "重试 #13",
      "管理隧道… #9",         "显示日志… #10",      "-",
      "登录时启动 [x] #14",   "关于 Vesperlin #15", "退出 #16",
  };
  EXPECT_EQ(lines(Menu(offline(model::Conn::kUnavailable),
                       DefaultMenuOptions(Installation::kNotInstalled, true))),
            chinese);
}

TEST_F(ViewTest, MenuByConnection) {
  // The end that all the cases below share. It contains the uninstall entry because each of them
  // has some installation, current or other.
  const Lines tail = {"Manage Tunnels… #9",
                      "Show Log… #10",
                      "Uninstall the Service… #12",
                      "-",
                      "Start at sign-in #14",
                      "About Vesperlin #15",
                      "Exit #16"};
  // Action 11 keeps its number while its title follows the situation: "Reinstall" when the service
  // is installed but not running, "Update" when the versions differ or another program's service
  // is online. A current installation that is connecting or denies access gets no such entry.
  struct {
    const char* name;
    model::State st;
    Installation inst;
    Lines head;
  } cases[] = {
      {"connecting",
       offline(model::Conn::kConnecting),
       Installation::kCurrent,
       {"Looking for the Vesperlin Service…"}},
      {"unavailable installed",
       offline(model::Conn::kUnavailable),
       Installation::kOther,
       {"The Vesperlin Service is not running", "Reinstall the Service… #11", "Try Again #13"}},
      {"denied",
       offline(model::Conn::kDenied),
       Installation::kCurrent,
       {"You may not use the Vesperlin Service",
        "Ask an administrator to add you to \"vesperlin Users\""}},
      {"incompatible",
       offline(model::Conn::kIncompatible),
       Installation::kCurrent,
       {"The Vesperlin Service is a different version", "Update the Service… #11"}},
      {"online, no tunnels, other program",
       online(ipc::Status{}),
       Installation::kOther,
       {"Disconnected", "Update the Service… #11", "-", "No tunnels yet", "-", "Add Tunnel… #7",
        "Import Tunnels… #8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first lines differ from case to case, so the shared tail is appended to a copy and the
    // whole menu is compared, which also catches entries that should not be there.
    Lines want = c.head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(lines(Menu(c.st, DefaultMenuOptions(c.inst, false))), want);
  }

  MenuOptions noHint = DefaultMenuOptions(Installation::kNotInstalled, false);
  // An empty hint removes its entry rather than leaving a blank one, so the line after the status
  // is already "Manage Tunnels…".
  noHint.Hint.clear();
  EXPECT_EQ(lines(Menu(offline(model::Conn::kDenied), noHint))[1], "Manage Tunnels… #9");
}

TEST_F(ViewTest, MenuWithTunnels) {
  ipc::Status top = status("office", State::kConnected, "h2");
  top.Engine.Server = *netip::AddrPort::Parse("192.0.2.1:443");
  top.Engine.Addresses = {prefix("10.0.0.2/32")};
  // The two flags after the name say whether the tunnel is active and whether it connects when the
  // service starts. They are opposite for home and office, so a mix-up of the two would show in
  // the expected menu.
  model::State st = online(top, {{"home", false, true}, {"office", true, false}});
  st.Stats.RxBytes = 2048;
  st.Stats.TxBytes = 100;

  // An active tunnel is checked, offers Disconnect in place of Connect, shows its details between
  // separators and has Delete disabled. The detail lines name the tunnel but have no action, so
  // choosing one does nothing.
  const Lines want = {
      "office: connected (HTTP/2)",
      "-",
      "home @home",
      "  Connect #1 @home",
      "  -",
      "  Edit… #3 @home",
      "  Export… #4 @home",
      "  Delete… #5 @home",
      "  Connect When the Service Starts [x] #6 @home",
      "office [x] @office",
      "  Disconnect #2 @office",
      "  -",
      "  Status: Connected (HTTP/2) @office",
      "  Server: 192.0.2.1:443 @office",
      "  Addresses: 10.0.0.2/32 @office",
      "  Transfer: 2.0 KiB received, 100 B sent @office",
      "  -",
      "  Edit… #3 @office",
      "  Export… #4 @office",
      "  Delete… (off) #5 @office",
      "  Connect When the Service Starts #6 @office",
      "-",
      "Add Tunnel… #7",
      "Import Tunnels… #8",
      "Manage Tunnels… #9",
      "Show Log… #10",
      "-",
      "Start at sign-in #14",
      "About Vesperlin #15",
      "Exit #16",
  };
  EXPECT_EQ(lines(Menu(st, DefaultMenuOptions(Installation::kNotInstalled, false))), want);

  // A name with controls (only a broken or hostile service sends one) is
  // shown escaped; the entry still names the tunnel as the service does.
  model::State odd = online(ipc::Status{}, {{"a\x1b]0;x\a", false, false}});
  auto menu = Menu(odd, DefaultMenuOptions(Installation::kNotInstalled, false));
  // Index 2 is the first tunnel: the status line and a separator come before it.
  EXPECT_EQ(menu[2].Title, "a\\x1b]0;x\\a");
  EXPECT_EQ(menu[2].Tunnel, "a\x1b]0;x\a");
}

// A time whose local form is the given wall-clock time.
engine::Time localAt(std::chrono::sys_seconds wall) {
  // Times are stored in UTC, so the local offset is taken off first and the formatter adds it
  // again. At UTC+8, 09:05:07 is stored as 01:05:07, and the expected text is the same in every
  // zone.
  return wall - base::LocalUTCOffset(wall);
}

TEST_F(ViewTest, Details) {
  using namespace std::chrono;
  const auto since = localAt(sys_days{2026y / December / 16} + 9h + 5min + 7s);

  ipc::Status conn = status("office", State::kConnected, "h3");
  conn.Engine.Since = since;
  conn.Engine.Server = *netip::AddrPort::Parse("[2001:db8::1]:8443");
  conn.Engine.Interface = "eth0";
  conn.Engine.Addresses = {prefix("10.0.0.2/32"), prefix("fd00::2/128")};
  conn.Engine.Routes = {prefix("10.0.0.0/8")};
  conn.Engine.DNS = {*netip::Addr::Parse("10.0.0.53")};
  // One conflict with another tunnel and one with the local network, to show both wordings in a
  // single row, joined by a semicolon.
  conn.Conflicts = {
      ipc::Json::parse(R"({"route":"10.0.0.0/8","with":"home","other":"10.1.0.0/16"})"),
      ipc::Json::parse(R"({"route":"10.0.0.0/8","other":"10.0.0.0/24","interface":"eth0"})")};
  model::State connected = online(conn);
  connected.Stats.RxBytes = 1536;
  connected.Stats.TxBytes = 10;
  connected.Stats.Dropped = 1;
  connected.Stats.Drops.Malformed = 1;

  // The error has two lines, of which the row shows the first. The transport is empty because
  // there is no connection at this point.
  ipc::Status rec = status("office", State::kReconnecting, "", "read: connection reset\nmore");
  rec.Engine.Server = *netip::AddrPort::Parse("192.0.2.1:443");
  // The next try is printed as a time of day without the date, unlike "Since", which has both.
  rec.Engine.NextRetry = localAt(sys_days{2026y / December / 16} + 23h + 59min + 58s);
  rec.Engine.Routes = {prefix("10.0.0.0/8")};

  ipc::Status stopped = status("office", State::kStopped, "", "tls: unknown authority");
  // The server is set so that the expected rows prove it is left out: a stopped tunnel shows its
  // status and error and nothing of the former connection. The label is "Error" here but "Last
  // error" while reconnecting.
  stopped.Engine.Server = *netip::AddrPort::Parse("192.0.2.1:443");

  // A second connected tunnel: the counters are the first one's, not shown.
  model::State second = connected;
  ipc::Status home = status("home", State::kConnected, "h1");
  // The entry is added to the list while office stays the top-level record, so home's state has to
  // be looked up by name in the active list.
  second.Status.Active.push_back(home);

  model::State stale = online(conn);
  // The status still describes a connected office. The lost connection to the service must win
  // over it, or the window would go on showing old addresses and counters.
  stale.Conn = model::Conn::kUnavailable;

  using D = std::vector<Detail>;
  struct {
    const char* name;
    model::State st;
    D want;
  } cases[] = {
      {"connected", connected,
       D{{"Status", "Connected (HTTP/3)"},
         {"Since", "2026-12-16 09:05:07"},
         {"Server", "[2001:db8::1]:8443 via eth0"},
         {"Addresses", "10.0.0.2/32, fd00::2/128"},
         {"Routes", "10.0.0.0/8"},
         {"DNS (offered)", "10.0.0.53"},
         {"Route conflicts",
          "10.0.0.0/8 overlaps home's 10.1.0.0/16; 10.0.0.0/8 overlaps the local network "
          "10.0.0.0/24 (eth0)"},
         {"Transfer", "1.5 KiB received, 10 B sent"},
         {"Dropped", "1 packet (1 malformed)"}}},
      {"reconnecting", online(rec),
       D{{"Status", "Reconnecting…"},
         {"Server", "192.0.2.1:443"},
         {"Last error", "read: connection reset"},
         {"Next try", "23:59:58"},
         {"Routes", "10.0.0.0/8"}}},
      {"stopped", online(stopped),
       D{{"Status", "Stopped on an error"}, {"Error", "tls: unknown authority"}}},
      {"refused without error", online(status("office", State::kRefused)),
       D{{"Status", "Refused by the server"}}},
      {"other tunnel", online(conn), D{{"Status", "Inactive"}}},
      {"other tunnel connected", second, D{{"Status", "Connected (HTTP/1.1)"}}},
      {"service gone", stale, D{{"Status", "Inactive"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name picks the tunnel: those that start with "other" ask for home, the rest for
    // office. In "other tunnel" home is missing from the active list, which gives "Inactive".
    EXPECT_EQ(Details(std::string_view(c.name).starts_with("other") ? "home" : "office", c.st),
              c.want);
  }

  i18n::Set("zh-Hans");
  // Row 7 is the transfer row, counted from the status at 0. All the rows before it are present
  // because the connected case fills every field.
  EXPECT_EQ(DetailLine(Details("office", connected)[7]), "流量：已接收 1.5 KiB，已发送 10 B");
  EXPECT_EQ(DetailLine(Details("home", connected)[0]), "状态：未启用");
}

TEST_F(ViewTest, ManageTunnels) {
  model::State st = online(status("office", State::kConnecting),
                           {{"home", false, true}, {"office", true, false}});
  // The selected name no longer exists, as after a deletion, so the selection falls back to the
  // first row and the details and buttons describe home.
  ManageView v = ManageTunnels("gone", st);
  EXPECT_EQ(v.Rows, (std::vector<Row>{{"home", false, ""}, {"office", true, "connecting"}}));
  EXPECT_EQ(v.Selected, 0);
  EXPECT_EQ(v.Details, std::vector<std::string>{"Status: Inactive"});
  EXPECT_EQ(v.Connect, "Connect");
  // home is idle, so every button is enabled. The check mark comes from the tunnel's own start
  // setting and not from whether it is connected.
  EXPECT_TRUE(v.ConnectEnabled && v.EditEnabled && v.ExportEnabled && v.DeleteEnabled &&
              v.AddEnabled && v.ImportEnabled && v.AutoconnectEnabled && v.AutoconnectChecked);

  v = ManageTunnels("office", st);
  EXPECT_EQ(v.Selected, 1);
  EXPECT_EQ(v.Details, std::vector<std::string>{"Status: Connecting…"});
  EXPECT_EQ(v.Connect, "Disconnect");
  // A tunnel that is still connecting already counts as active: it can be disconnected but not
  // deleted.
  EXPECT_FALSE(v.DeleteEnabled);
  EXPECT_FALSE(v.AutoconnectChecked);

  // Starting from a default view and setting the exceptions makes the comparison cover the fields
  // not named here. With an empty list just adding and importing stay possible, and the button
  // keeps its "Connect" title.
  ManageView none;
  none.Details = {"No tunnels yet: add one, or import a configuration file."};
  none.Connect = "Connect";
  none.AddEnabled = none.ImportEnabled = true;
  EXPECT_EQ(ManageTunnels("", online(ipc::Status{})), none);

  // Without the service nothing can be done and nothing is listed.
  model::State gone = st;
  // The state keeps its two tunnels and the active office, so the empty view below shows that the
  // connection decides and that remembered data is not listed.
  gone.Conn = model::Conn::kUnavailable;
  ManageView empty;
  empty.Connect = "Connect";
  EXPECT_EQ(ManageTunnels("office", gone), empty);
}

TEST_F(ViewTest, Notify) {
  // Builds a record with the tunnel both at the top and in the active list. Without a tunnel name
  // the list stays empty, which is the idle service.
  auto rec = [](ipc::Status s) {
    ipc::Status top = s;
    if (!s.Tunnel.empty()) top.Active = {s};
    return top;
  };
  auto office = [&](State s) { return rec(status("office", s)); };
  auto moved = status("office", State::kConnected);
  moved.Engine.MovedTo = "https://new.example/";
  auto conflicted = status("office", State::kConnected);
  conflicted.Conflicts = {
      ipc::Json::parse(R"({"route":"10.0.0.0/8","with":"home","other":"10.0.0.0/16"})")};
  // The first conflict is kept and a second is added, so the case "one more conflict" can tell
  // whether the balloon reports the new one alone.
  auto moreConflict = conflicted;
  moreConflict.Conflicts.push_back(
      ipc::Json::parse(R"({"route":"10.0.0.0/8","other":"10.0.0.0/24","interface":"eth0"})"));

  // The state before decides the wording: connected after reconnecting is "Reconnected", after
  // connecting or no status at all it is "Connected". A stop without an error is announced from
  // connected but not from connecting. An empty balloon means nothing is shown.
  struct {
    const char* name;
    ipc::Status before, after;
    Balloon want;
  } cases[] = {
      {"reconnected",
       office(State::kReconnecting),
       office(State::kConnected),
       {Notify::kInfo, "Reconnected", "office is connected again."}},
      {"connected",
       office(State::kConnecting),
       rec(status("office", State::kConnected, "h1")),
       {Notify::kInfo, "Connected", "office is connected over HTTP/1.1."}},
      {"first status",
       ipc::Status{},
       rec(status("office", State::kConnected, "h2")),
       {Notify::kInfo, "Connected", "office is connected over HTTP/2."}},
      {"lost",
       office(State::kConnected),
       office(State::kReconnecting),
       {Notify::kWarning, "Connection lost",
        "office lost its connection; traffic is held until it reconnects."}},
      {"refused",
       office(State::kConnecting),
       office(State::kRefused),
       {Notify::kError, "Refused",
        "office: the server refused the client or password, or the URL is wrong."}},
      {"stopped on error",
       office(State::kConnected),
       rec(status("office", State::kStopped, "", "tls: expired\ndetail")),
       {Notify::kError, "Stopped", "office: tls: expired"}},
      {"disconnected",
       office(State::kConnected),
       office(State::kStopped),
       {Notify::kInfo, "Disconnected", "office is disconnected."}},
      {"to disconnected", office(State::kConnected), office(State::kDisconnected), {}},
      {"stopped from connecting", office(State::kConnecting), office(State::kStopped), {}},
      {"reconnecting again", office(State::kConnecting), office(State::kReconnecting), {}},
      {"unchanged", office(State::kConnected), office(State::kConnected), {}},
      {"moved",
       office(State::kConnected),
       rec(moved),
       {Notify::kInfo, "Tunnel moved",
        "office moved to https://new.example/; the tunnel now uses it."}},
      {"moved already", rec(moved), rec(moved), {}},
      {"new conflict",
       office(State::kConnecting),
       rec(conflicted),
       {Notify::kWarning, "Routes overlap", "office: 10.0.0.0/8 overlaps home's 10.0.0.0/16"}},
      {"same conflict", rec(conflicted), rec(conflicted), {}},
      {"one more conflict",
       rec(conflicted),
       rec(moreConflict),
       {Notify::kWarning, "Routes overlap",
        "office: 10.0.0.0/8 overlaps the local network 10.0.0.0/24 (eth0)"}},
      {"conflict gone", rec(conflicted), office(State::kConnected), {}},
      {"hostile error",
       office(State::kConnected),
       rec(status("office", State::kStopped, "", "\x1b[31mred")),
       {Notify::kError, "Stopped", "office: \\x1b[31mred"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One balloon is returned per change, so news can compete. In "new conflict" the tunnel also
    // becomes connected, and the overlap is what gets reported. News already in the earlier
    // status, such as the same move or conflict, is not repeated.
    EXPECT_EQ(Notify(c.before, c.after), c.want);
  }

  // A second tunnel connecting while the first stays connected.
  ipc::Status one = office(State::kConnected);
  ipc::Status both = one;
  // The top-level record is office both times, so the change can be found only by comparing the
  // active lists by tunnel name.
  both.Active.push_back(status("home", State::kConnected, "h3"));
  EXPECT_EQ(Notify(one, both),
            (Balloon{Notify::kInfo, "Connected", "home is connected over HTTP/3."}));

  i18n::Set("zh-Hans");
  EXPECT_EQ(Notify(office(State::kReconnecting), office(State::kConnected)),
            (Balloon{Notify::kInfo, "已重新连接", "office 已重新连接。"}));
}

TEST_F(ViewTest, Banner) {
  const char* notRunning = "not running";
  const char* denied = "denied";
  const char* hint = "Ask.";
  // The error of an unavailable service, "x", does not appear in the banner. For an incompatible
  // one it goes into the sentence, with the hint after it. An online service gives an empty
  // banner.
  struct {
    model::State st;
    BannerView want;
  } cases[] = {
      {offline(model::Conn::kConnecting), {"Looking for the Vesperlin service…", false}},
      {offline(model::Conn::kUnavailable, "x"), {"not running", true}},
      {offline(model::Conn::kDenied), {"denied", false}},
      {offline(model::Conn::kIncompatible, "the service speaks protocol 5, this app 4"),
       {"This app and the Vesperlin service are different versions: the service speaks protocol "
        "5, this app 4. Ask.",
        true}},
      {online(ipc::Status{}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Banner("service", notRunning, denied, hint, c.st), c.want)
        << model::String(c.st.Conn);
  }
}

TEST_F(ViewTest, ConfigTexts) {
  const std::string text = "[Server]\nURL = https://vpn.example/\nClient = alice\n";
  EXPECT_EQ(ConfigText(ipc::GetResult{"office", text, false}), text);
  // The flag says that a password is stored but was withheld. A comment takes its place, put
  // before the Client line, so the user sees that it is not missing.
  EXPECT_EQ(ConfigText(ipc::GetResult{"office", text, true}),
            "[Server]\nURL = https://vpn.example/\n# the password is stored and not shown\n"
            "Client = alice\n");
  const std::string noClient = "[Server]\nURL = https://vpn.example/\n";
  // Without a Client line there is no place for the note, and the text stays as it was.
  EXPECT_EQ(ConfigText(ipc::GetResult{"office", noClient, true}), noClient);
  // A failed request shows its message in brackets where the configuration would be, so it cannot
  // be taken for configuration text.
  EXPECT_EQ(ConfigText(base::Fail(model::kOffline)), "(" + model::kOffline.Message() + ")");

  // Each note becomes a comment line and a blank line sets them apart from the text. The blank
  // line is left out when there is no text, and without notes the text is returned unchanged.
  EXPECT_EQ(ConfigView({"a", "b"}, "text"), "# a\n# b\n\ntext");
  EXPECT_EQ(ConfigView({"a"}, ""), "# a\n");
  EXPECT_EQ(ConfigView({}, "text"), "text");
}

TEST_F(ViewTest, Prepare) {
  const std::string withPassword =
      "[Server]\r\nURL = https://vpn.example/\r\nClient = alice\r\nPassword = secret\r\n";
  const std::string without = "[Server]\nURL = https://vpn.example/\nClient = alice\n";
  // The form of a text after it was parsed and printed again: line ends are plain \n although the
  // input has \r\n, and the password is the last line.
  auto printed = [](std::string pw) {
    return "[Server]\nURL = https://vpn.example/\nClient = alice\nPassword = " + pw + "\n";
  };

  // A password typed in the field replaces the one in the text. A new tunnel needs one from either
  // place, but an existing tunnel may go without: its text then has no Password line and the
  // stored one is kept. The long name has 16 characters, one over the limit, while " office " is
  // trimmed and accepted.
  struct {
    const char* name;
    std::string tunnel, text, password;
    bool create;
    std::string wantName, wantText, wantError;
  } cases[] = {
      {"new with password in text", " office ", withPassword, "", true, "office", printed("secret"),
       ""},
      {"typed password wins", "office", withPassword, "typed", false, "office", printed("typed"),
       ""},
      {"new without password", "office", without, "", true, "", "", "enter the password"},
      {"existing keeps stored", "office", without, "", false, "office", without, ""},
      {"bad name", "no/slash", without, "", false, "", "",
       "the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"long name", "abcdefghijklmnop", without, "", false, "", "",
       "the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"untrimmed password", "office", without, " pw", true, "", "",
       "the password must not start or end with spaces"},
      {"password with a line break", "office", without, "pw\nURL = https://evil.example/", true, "",
       "", "[Server] Password must not start or end with spaces"},
      {"bad text", "office", "[Server]\nURL = https://vpn.example/\nnonsense\n", "pw", true, "", "",
       "line 3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Prepare(c.tunnel, c.text, c.password, c.create);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Name, c.wantName);
      EXPECT_EQ(got->Text, c.wantText);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().substr(0, c.wantError.size()), c.wantError);
    }
  }

  i18n::Set("zh-Hans");
  EXPECT_EQ(Prepare("office", without, "", true).error().Message(), "请输入密码");
}

TEST_F(ViewTest, LogText) {
  using namespace std::chrono;
  ringlog::Record r;
  r.Time = localAt(sys_days{2026y / January / 2} + 3h + 4min + 5s);
  r.Level = slog::Level::kWarn;
  r.Msg = "session ended";
  // The attributes are given out of order and are expected sorted by key, from ctl to url.
  r.Attrs = std::make_shared<ringlog::AttrMap>(ringlog::AttrMap{{"tunnel", "office"},
                                                                {"error", "read: connection reset"},
                                                                {"url", "https://a.example/?x=1"},
                                                                {"quote", "say \"hi\""},
                                                                {"ctl", "a\x1b[2J"},
                                                                {"empty", ""}});
  // Values with spaces, quotes, control characters or an equals sign are quoted, so that the pairs
  // can still be told apart. A simple word stays bare, and an empty value leaves nothing after its
  // equals sign.
  const std::string want =
      "session ended ctl=\"a\\x1b[2J\" empty= error=\"read: connection reset\" "
      "quote=\"say \\\"hi\\\"\" tunnel=office url=\"https://a.example/?x=1\"";
  EXPECT_EQ(LogText(r), want);

  ringlog::Record plain;
  plain.Time = localAt(sys_days{2026y / January / 2} + 23h);
  plain.Level = slog::Level::kError;
  plain.Msg = "line\nbreak";
  // LogLines puts the local time and the level before the text that LogText gives. The line break
  // within the second message is escaped, so one record stays one line. That record has no
  // attributes, and nothing follows its message.
  EXPECT_EQ(LogLines({r, plain}),
            "2026-01-02 03:04:05  WARN  " + want + "\n2026-01-02 23:00:00  ERROR  line\\nbreak\n");
  EXPECT_EQ(LogLines({}), "");
}

}  // namespace
}  // namespace view
