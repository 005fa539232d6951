/*
 * Runs the store against a real directory and checks both the results and the files left behind. A
 * tunnel is one sealed `NAME.conf.dpapi` file; its rules, the `.autoconnect` list and
 * `settings.json` lie beside it as plain text. Tests go through store() and look at the disk with
 * helpers such as read, has and entries, or use write to plant damaged files that the store itself
 * would not produce. Rename and Delete have to keep these files in step with the tunnel. The last
 * test covers the sealer alone.
 */
#include <gtest/gtest.h>

#include "confstore/confstore.h"
#include "fixture.h"

namespace confstore {
namespace {

using Strings = std::vector<std::string>;

TEST_F(StoreTest, EmptyDirectory) {
  EXPECT_EQ(store().List().value(), Strings{});
  EXPECT_EQ(store().Autoconnects().value(), Strings{});
  EXPECT_EQ(store().Settings().value(), "userspace");
}

TEST_F(StoreTest, SaveLoadRoundTripIsSealed) {
  save("office");
  auto c = store().Load("office");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, SampleConfig("office"));
  EXPECT_EQ(read("office.conf.dpapi").find("s3cret"), std::string::npos)
      << "the password is never stored in the clear";
  EXPECT_EQ(read("office.conf.dpapi").find("alice"), std::string::npos);
  EXPECT_FALSE(anyTemp());

  // A second save replaces the file whole.
  ASSERT_TRUE(store().Save(SampleConfig("office", "bob")));
  EXPECT_EQ(store().Load("office")->Client, "bob");
  EXPECT_EQ(entries(), Strings{"office.conf.dpapi"});
}

// Each planted entry fails for one reason: wrong suffix, empty name, too long a name, a blank in
// the name, or not a regular file. The expected order is by byte value, so "B" comes before "a".
TEST_F(StoreTest, ListKeepsOnlyRegularSealedFilesWithValidNames) {
  save("B");
  save("a");
  save("c");
  write("x.conf", "[Server]\n");
  write(".conf.dpapi", "");
  write("this-name-is-far-too-long.conf.dpapi", "");
  write("bad name.conf.dpapi", "");
  fs::create_directory(at("d.conf.dpapi"));
#ifdef __linux__
  // The link points to a good sealed file, so only its being a link can keep "l" out of the list.
  fs::create_symlink(at("a.conf.dpapi"), at("l.conf.dpapi"));
#endif
  EXPECT_EQ(store().List().value(), (Strings{"B", "a", "c"}));
}

TEST_F(StoreTest, NamesAreCheckedBeforeAnyPath) {
  // "sixteen-chars-xx" has only permitted characters and fails by length: 16 is already too long.
  const char* bad[] = {"", ".", "..", "../x", "a/b", "sixteen-chars-xx", "a b", "a\\b"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(store().Load(name).error().SameAs(ErrInvalidName)) << "unwrapped";
    EXPECT_TRUE(store().Save(SampleConfig(name)).error().SameAs(ErrInvalidName));
    EXPECT_TRUE(store().Delete(name).error().SameAs(ErrInvalidName));
    EXPECT_TRUE(store().Rename(name, "ok").error().SameAs(ErrInvalidName));
    // No tunnel "ok" exists, yet the error is about the name. Both names are therefore checked
    // before the old tunnel is looked up.
    EXPECT_TRUE(store().Rename("ok", name).error().SameAs(ErrInvalidName));
  }
  // An empty name is refused only when switching on; with false it clears the whole list, as the
  // Autoconnect test shows.
  EXPECT_TRUE(store().SetAutoconnect("", true).error().SameAs(ErrInvalidName));
  EXPECT_EQ(entries(), Strings{});
}

TEST_F(StoreTest, ErrorsKeepTheirKindAndName) {
  auto missing = store().Load("gone");
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "no such tunnel: gone");
  EXPECT_TRUE(store().Delete("gone").error().Is(ErrNotFound));
  EXPECT_TRUE(store().Rename("gone", "other").error().Is(ErrNotFound));
  EXPECT_TRUE(store().SetAutoconnect("gone", true).error().Is(ErrNotFound));

  // The name is set here but not in the Config it is compared with, so the two messages match only
  // as long as Validate's first complaint does not depend on the name.
  conf::Config empty;
  empty.Name = "x";
  auto invalid = store().Save(empty);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), conf::Config{}.Validate().error().Message())
      << "Validate's error is returned as it is";
}

TEST_F(StoreTest, LoadReportsBadFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantPrefix;
  } cases[] = {
      {"empty", "", "empty: empty file"},
      {"junk", "not sealed at all", "junk: unsealing: "},
      {"big", std::string(kMaxSmallFile, 'x'), (at("big.conf.dpapi").string() + ": too large")},
  };
  // A file of exactly kMaxSmallFile bytes is already too large, and that error names the path. The
  // empty and the junk file get past the size check and are reported under the tunnel's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(std::string(c.name) + ".conf.dpapi", c.content);
    auto r = store().Load(c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.wantPrefix)) << r.error().Message();
  }
  EXPECT_TRUE(store().Load("empty").error().Is(ErrEmptyFile));

  // Sealed but not a tunnel file: the parser's message follows the name
  // without a blank.
  auto sealed = KeySealer(TestKey(7))->Seal("[Nonsense]\n");
  write("odd.conf.dpapi", *sealed);
  auto r = store().Load("odd");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("odd:1: ")) << r.error().Message();

  // The largest accepted size reaches the unsealer; one byte more does not.
  write("edge.conf.dpapi", std::string(kMaxSmallFile - 1, 'x'));
  EXPECT_TRUE(store().Load("edge").error().Message().starts_with("edge: unsealing"));

  fs::create_directory(at("dir.conf.dpapi"));
  EXPECT_EQ(store().Load("dir").error().Message(),
            at("dir.conf.dpapi").string() + ": not a regular file");
}

TEST_F(StoreTest, Rename) {
  save("a");
  save("b");
  EXPECT_TRUE(store().Rename("a", "a")) << "same name: nothing to do";
  EXPECT_TRUE(store().Rename("nothing", "nothing")) << "even when it does not exist";

  auto clash = store().Rename("a", "b");
  EXPECT_TRUE(clash.error().Is(ErrExists));
  EXPECT_EQ(clash.error().Message(), "a tunnel with this name exists: b");
  EXPECT_TRUE(has("a.conf.dpapi"));
  EXPECT_TRUE(has("b.conf.dpapi"));

  save("c");
  ASSERT_TRUE(store().SetAutoconnect("a", true));
  ASSERT_TRUE(store().SetAutoconnect("c", true));
  // Written straight to disk in the off state. The rename has to carry the suffix along, or the
  // rules would be switched on or lost.
  write("a.rule.disabled", "all, proxy\n");
  ASSERT_TRUE(store().Rename("a", "d"));
  EXPECT_EQ(store().List().value(), (Strings{"b", "c", "d"}));
  // The list was a, c. The old name is taken out and the new one appended, which gives c, d.
  EXPECT_EQ(store().Autoconnects().value(), (Strings{"c", "d"})) << "the new name moves to the end";
  EXPECT_EQ(read("d.rule.disabled"), "all, proxy\n");
  EXPECT_FALSE(has("a.rule.disabled"));
  // The name inside the loaded config has to follow the file name.
  EXPECT_EQ(store().Load("d")->Name, "d");
}

TEST_F(StoreTest, Delete) {
  save("a");
  save("b");
  ASSERT_TRUE(store().SetAutoconnect("a", true));
  // Both rule files are planted, because Delete must remove the one that is on and the one that is
  // off. A leftover would apply to a later tunnel of the same name.
  write("a.rule", "all, proxy\n");
  write("a.rule.disabled", "all, direct\n");
  ASSERT_TRUE(store().Delete("a"));
  EXPECT_EQ(entries(), Strings{"b.conf.dpapi"})
      << "deleting the last autoconnect tunnel removes the list";
}

TEST_F(StoreTest, Autoconnect) {
  save("a");
  save("b");
  save("c");
  ASSERT_TRUE(store().SetAutoconnect("b", true));
  ASSERT_TRUE(store().SetAutoconnect("a", true));
  // Adding b a second time neither repeats it nor moves it: the list stays b, a.
  ASSERT_TRUE(store().SetAutoconnect("b", true));
  EXPECT_EQ(read(".autoconnect"), "b\na\n");
  ASSERT_TRUE(store().SetAutoconnect("c", false)) << "not in the list: untouched";
  ASSERT_TRUE(store().SetAutoconnect("b", false));
  EXPECT_EQ(read(".autoconnect"), "a\n");
  ASSERT_TRUE(store().SetAutoconnect("", false));
  EXPECT_FALSE(has(".autoconnect"));
  ASSERT_TRUE(store().SetAutoconnect("", false)) << "clearing a missing list is fine";

  // Blank lines, blanks around names, CR before LF and repeats do no harm.
  write(".autoconnect", "a\n\n  b \r\na\n");
  EXPECT_EQ(store().Autoconnects().value(), (Strings{"a", "b"}));
  EXPECT_FALSE(has("x.conf.dpapi")) << "names are not compared with the tunnels";

  write(".autoconnect", "a\nnot valid!\n");
  auto bad = store().Autoconnects();
  EXPECT_TRUE(bad.error().Is(ErrInvalidName));
  EXPECT_EQ(bad.error().Message(), ".autoconnect: " + ErrInvalidName.Message());
  // The list is read before it is changed, so a bad line stops the change even though "a" itself
  // is a good name.
  EXPECT_TRUE(store().SetAutoconnect("a", true).error().Is(ErrInvalidName))
      << "a damaged list is not overwritten";
}

TEST_F(StoreTest, Settings) {
  // A missing file, a missing or empty value and a JSON null all give the default "userspace". An
  // unknown mode such as "odd" is handed back as it is; only SetRulesMode limits the choice.
  // Broken JSON, an empty file and values of the wrong type are errors.
  struct Case {
    const char* content;  // null: no file
    std::string want;     // empty: an error starting with "settings.json: "
  } cases[] = {
      {nullptr, "userspace"},
      {"{}", "userspace"},
      {"{\"rules_mode\": \"\"}", "userspace"},
      {"null", "userspace"},
      {"{\"rules_mode\": \"native\", \"other\": [1]}", "native"},
      {"{\"rules_mode\": \"odd\"}", "odd"},
      {"{", ""},
      {"", ""},
      {"[]", ""},
      {"{\"rules_mode\": 3}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    // Clears the file of the previous case, so that the null case really has none. The error_code
    // overload does not throw.
    std::error_code ec;
    fs::remove(at("settings.json"), ec);
    if (c.content) write("settings.json", c.content);
    auto got = store().Settings();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with("settings.json: ")) << got.error().Message();
      EXPECT_FALSE(store().SetRulesMode("native")) << "a damaged file blocks the change";
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }

  fs::remove(at("settings.json"));
  ASSERT_TRUE(store().SetRulesMode("native"));
  EXPECT_EQ(read("settings.json"), "{\n\t\"rules_mode\": \"native\"\n}\n");
  EXPECT_EQ(store().Settings().value(), "native");
  // The comparison is exact, so the capital letter alone is enough to refuse it. The message shows
  // the line break escaped and stays on one line.
  auto bad = store().SetRulesMode("Native\n");
  EXPECT_EQ(bad.error().Message(), "rules mode \"Native\\n\": userspace or native");

  write("settings.json", std::string(kMaxRules + 1, ' '));
  EXPECT_EQ(store().Settings().error().Message(),
            at("settings.json").string() + ": larger than 4194304 bytes");
}

TEST_F(StoreTest, MigrateSealsPlainFiles) {
  write("a.conf", "[Server]\nURL = https://vpn.example.com\nClient = carol\n");
  write("bad name!.conf", "[Server]\n");
  write("broken.conf", "[Nonsense]\n");
  // One bad file does not stop the others: Names lists what was sealed, and Err joins the failures
  // in one error that Is can still search by kind. A plain file is removed only after it was
  // sealed; the failed ones stay in place.
  auto m = store().Migrate();
  EXPECT_EQ(m.Names, Strings{"a"});
  ASSERT_TRUE(m.Err);
  const std::string text = m.Err->Message();
  EXPECT_NE(text.find(at("bad name!.conf").string() + ": " + ErrInvalidName.Message()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(at("broken.conf").string()), std::string::npos) << text;
  EXPECT_TRUE(m.Err->Is(ErrInvalidName));
  EXPECT_EQ(store().Load("a")->Client, "carol");
  EXPECT_FALSE(has("a.conf"));
  EXPECT_TRUE(has("bad name!.conf"));
  EXPECT_TRUE(has("broken.conf"));

  auto again = store().Migrate();
  EXPECT_EQ(again.Names, Strings{});
}

TEST_F(StoreTest, OpenRemovesLeftoverTemporaryFilesOnly) {
  save(".tmp-1");  // a valid tunnel name that starts like a temporary file
  write(".tmp-123456", "partial");
  write(".tmp-", "not ours");
  // Opening the directory a second time triggers the cleanup. Only `.tmp-123456` goes: `.tmp-` has
  // nothing after the dash, and `.tmp-1.conf.dpapi` is a real tunnel that must survive.
  auto again = Open(dir_.string(), KeySealer(TestKey(7)));
  ASSERT_TRUE(again);
  EXPECT_EQ(entries(), (Strings{".tmp-", ".tmp-1.conf.dpapi"}));
  EXPECT_EQ(again->List().value(), Strings{".tmp-1"});
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  save("a");
  ASSERT_TRUE(store().SetAutoconnect("a", true));
  // A directory in the target's place makes the final rename fail.
  fs::create_directory(at("b.conf.dpapi"));
  fs::create_directory(at("b.conf.dpapi") / "inside");
  EXPECT_FALSE(store().Save(SampleConfig("b")));
  EXPECT_FALSE(anyTemp());

  // A directory that is gone makes the first step fail.
  Store gone((root_ / "missing").string(), KeySealer(TestKey(7)));
  EXPECT_FALSE(gone.Save(SampleConfig("a")));
  EXPECT_EQ(store().Load("a")->Client, "alice");
  EXPECT_EQ(read(".autoconnect"), "a\n");
}

TEST(Sealer, RefusesWhatItDidNotSeal) {
  auto a = KeySealer(TestKey(1));
  auto b = KeySealer(TestKey(2));
  auto sealed = a->Seal("[Server]\nPassword = x\n");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(a->Unseal(*sealed).value(), "[Server]\nPassword = x\n");
  EXPECT_NE(*a->Seal("same"), *a->Seal("same")) << "a fresh nonce for every seal";

  EXPECT_FALSE(b->Unseal(*sealed)) << "another key";
  // Flips the lowest bit of one byte at a time. Each position has to matter, so no part of the
  // sealed text may go unchecked.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string flipped = *sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(a->Unseal(flipped)) << "byte " << i;
  }
  // Tries every shorter length, from the empty string to one byte less than the whole, so short
  // input must fail cleanly and not be read past its end.
  for (std::size_t n = 0; n < sealed->size(); ++n) {
    EXPECT_FALSE(a->Unseal(sealed->substr(0, n))) << "cut at " << n;
  }
  EXPECT_FALSE(a->Unseal(*sealed + "x"));
}

}  // namespace
}  // namespace confstore
