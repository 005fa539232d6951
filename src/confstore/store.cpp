/*
 * Keeps tunnel configurations as sealed files, one per tunnel, in a single directory. Open
 * prepares the directory and clears leftover temporary files before it hands out a Store. Save
 * validates, seals and writes atomically; Load goes the other way, reading, unsealing and parsing.
 * The name becomes part of a file path, so Load, Save, Delete and Rename check it before they
 * touch the disk. Rule files and autoconnect entries are keyed by the same name, so Delete and
 * Rename deal with them after the configuration itself. Migrate turns plain files into sealed ones
 * by way of Save.
 */
#include <algorithm>

#include "base/atomic_file.h"
#include "base/fmt.h"
#include "confstore/confstore.h"
#include "confstore/files.h"
#include "confstore/sys.h"

namespace confstore {

const base::Error ErrNotFound("no such tunnel");
const base::Error ErrExists("a tunnel with this name exists");
const base::Error ErrInvalidName("invalid tunnel name: 1 to 15 of a-z A-Z 0-9 _ = + . -");

namespace {

// A sealed name does not end in kPlainSuffix, so Migrate's suffix test passes over files that are
// already converted.
constexpr std::string_view kSealedSuffix = ".conf.dpapi";
constexpr std::string_view kPlainSuffix = ".conf";

// Wraps ErrNotFound and appends the name, as in "no such tunnel: home".
base::Error notFound(std::string_view name) {
  return base::Errorf("%w: %s", ErrNotFound, name);
}

// The directory's entries by name, or the error of reading it.
base::Result<std::vector<std::filesystem::directory_entry>> entries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base::FsPath(dir), ec);
  std::vector<std::filesystem::directory_entry> out;
  // The error_code form of increment reports a failure through ec instead of throwing. An error
  // part way through discards the entries read so far, so callers never work on a partial list.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) return base::Fail(base::FsError("read directory", dir, ec));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// Looks at the entry itself without following links, so a symbolic link does not count even when
// it points to a regular file. An entry whose status can't be read does not count either.
bool isRegular(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == std::filesystem::file_type::regular;
}

}  // namespace

std::string DefaultDir() {
  return sys::DefaultDir();
}

Store::Store(std::string dir, std::shared_ptr<const Sealer> sealer)
    : Dir(std::move(dir)), sealer_(std::move(sealer)) {}

base::Result<Store> Open(const std::string& dir) {
  return Open(dir, PlatformSealer(dir));
}

base::Result<Store> Open(const std::string& dir, std::shared_ptr<const Sealer> sealer) {
  if (auto p = sys::PrepareDir(dir); !p) {
    return base::Fail(base::Errorf("configuration directory %s: %w", dir, p.error()));
  }
  // A write cut short by a crash leaves its temporary file; nothing else
  // writes here while the store is being opened at start.
  if (auto list = entries(dir)) {
    // The cleanup is best effort: neither a failed listing nor a failed removal keeps the store
    // from opening.
    for (const auto& e : *list) {
      if (base::IsAtomicTempName(base::FsText(e.path().filename())) && isRegular(e)) {
        std::error_code ec;
        std::filesystem::remove(e.path(), ec);
      }
    }
  }
  return Store(dir, std::move(sealer));
}

std::string Store::file(std::string_view leaf) const {
  return base::FsText(base::FsPath(Dir) / base::FsPath(std::string(leaf)));
}
std::string Store::path(std::string_view name) const {
  return file(std::string(name) + std::string(kSealedSuffix));
}
// Whether the rules are enabled is recorded only in the file name: "home.rule" or
// "home.rule.disabled".
std::string Store::rulePath(std::string_view name, bool enabled) const {
  return file(std::string(name) + (enabled ? ".rule" : ".rule.disabled"));
}
base::Result<bool> Store::exists(std::string_view name) const {
  return entryExists(path(name));
}
base::Result<void> Store::writeAtomic(const std::string& target, std::string_view data) const {
  return base::WriteFileAtomic(target, data);
}

base::Result<std::vector<std::string>> Store::List() const {
  auto list = entries(Dir);
  if (!list) return base::Fail(list.error());
  std::vector<std::string> names;
  for (const auto& e : *list) {
    const std::string leaf = base::FsText(e.path().filename());
    if (leaf.size() < kSealedSuffix.size() || !leaf.ends_with(kSealedSuffix)) continue;
    const std::string name = leaf.substr(0, leaf.size() - kSealedSuffix.size());
    // "home.conf.dpapi" has 15 characters, less 11 for the suffix, which leaves "home". Files
    // whose remaining stem is no valid name are skipped without an error.
    if (conf::ValidName(name) && isRegular(e)) names.push_back(name);
  }
  // The entries are in order of file name, which can differ from the order of tunnel names.
  // "a-b.conf.dpapi" sorts before "a.conf.dpapi" because '-' comes before '.', yet the name "a"
  // sorts before "a-b".
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<conf::Config> Store::Load(std::string_view name) const {
  if (!conf::ValidName(name)) return base::Fail(ErrInvalidName);
  auto data = readFile(path(name));
  if (!data) return base::Fail(data.error());
  // The outer result fails when reading fails; an empty inner value means there is no such file. A
  // file that exists with zero bytes is a separate case, reported as ErrEmptyFile before any
  // unsealing.
  if (!*data) return base::Fail(notFound(name));
  if ((*data)->empty()) return base::Fail(base::Errorf("%s: %w", name, ErrEmptyFile));
  auto plain = sealer_->Unseal(**data);
  if (!plain) return base::Fail(base::Errorf("%s: %w", name, plain.error()));
  auto c = conf::Parse(*plain);
  if (!c) return base::Fail(base::Errorf("%s:%w", name, c.error()));
  // The tunnel is named after the file it was asked for, whatever the parsed text gave.
  c->Name = std::string(name);
  return c;
}

base::Result<void> Store::Save(const conf::Config& c) const {
  if (!conf::ValidName(c.Name)) return base::Fail(ErrInvalidName);
  // Validation and sealing both come before the write, so a configuration that fails either one
  // leaves the stored file untouched.
  if (auto v = c.Validate(); !v) return v;
  auto sealed = sealer_->Seal(c.Text());
  if (!sealed) return base::Fail(sealed.error());
  return writeAtomic(path(c.Name), *sealed);
}

base::Result<void> Store::Delete(std::string_view name) const {
  if (!conf::ValidName(name)) return base::Fail(ErrInvalidName);
  // The configuration goes first and decides the result: when it is missing, the call ends here
  // and leaves autoconnect and the rule files alone.
  auto removed = removeFile(path(name));
  if (!removed) return base::Fail(removed.error());
  if (!*removed) return base::Fail(notFound(name));
  // ErrNotFound is accepted here because the configuration has just been removed. Other errors
  // stop the deletion before the rule files.
  if (auto a = SetAutoconnect(name, false); !a && !a.error().Is(ErrNotFound)) return a;
  for (bool enabled : {true, false}) {
    if (auto r = removeFile(rulePath(name, enabled)); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<void> Store::Rename(std::string_view oldName, std::string_view newName) const {
  if (!conf::ValidName(oldName) || !conf::ValidName(newName)) return base::Fail(ErrInvalidName);
  if (oldName == newName) return base::Ok();
  auto has = exists(oldName);
  if (!has) return base::Fail(has.error());
  if (!*has) return base::Fail(notFound(oldName));
  auto taken = exists(newName);
  if (!taken) return base::Fail(taken.error());
  // The rename below replaces its target, so a name already in use has to be refused here. Equal
  // names returned earlier, or a tunnel would collide with itself.
  if (*taken) return base::Fail(base::Errorf("%w: %s", ErrExists, newName));
  if (auto r = base::RenameReplacing(path(oldName), path(newName)); !r) return r;

  // Both states are tried so that the rules keep theirs under the new name: "home.rule.disabled"
  // becomes "work.rule.disabled". A tunnel without rules passes through both rounds.
  for (bool enabled : {true, false}) {
    auto from = rulePath(oldName, enabled);
    auto there = entryExists(from);
    if (!there) return base::Fail(there.error());
    if (!*there) continue;
    if (auto r = base::RenameReplacing(from, rulePath(newName, enabled)); !r) return r;
  }

  auto list = Autoconnects();
  if (list && std::find(list->begin(), list->end(), oldName) != list->end()) {
    if (auto a = SetAutoconnect(oldName, false); !a) return a;
    if (auto a = SetAutoconnect(newName, true); !a) return a;
  }
  return base::Ok();
}

// One bad file does not stop the others: its error is collected and the loop goes on. Names can
// therefore hold converted tunnels while Err is set as well.
Migrated Store::Migrate() const {
  Migrated out;
  auto list = entries(Dir);
  if (!list) {
    out.Err = list.error();
    return out;
  }
  std::vector<base::Error> failures;
  for (const auto& e : *list) {
    const std::string leaf = base::FsText(e.path().filename());
    if (!leaf.ends_with(kPlainSuffix) || !isRegular(e)) continue;
    const std::string stem = leaf.substr(0, leaf.size() - kPlainSuffix.size());
    const std::string full = base::FsText(e.path());
    if (!conf::ValidName(stem)) {
      failures.push_back(base::Errorf("%s: %w", full, ErrInvalidName));
      continue;
    }
    auto c = conf::Load(full);
    if (!c) {
      failures.push_back(c.error());
      continue;
    }
    if (auto s = Save(*c); !s) {
      failures.push_back(base::Errorf("%s: %w", full, s.error()));
      continue;
    }
    // The plain file is removed only after the sealed one has been written, so a failed Save loses
    // nothing. If the removal fails, the tunnel is reported as a failure and not listed in Names.
    if (auto r = removeFile(full); !r) {
      failures.push_back(r.error());
      continue;
    }
    out.Names.push_back(stem);
  }
  if (!failures.empty()) out.Err = base::Error::Join(std::move(failures));
  return out;
}

}  // namespace confstore
