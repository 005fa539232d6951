// vesperlinctl watch: the service as the app sees it, in a terminal. The
// same model (one control connection, kept open) and the same texts and
// menus as the desktop app: the status line, each tunnel with its state and
// details, and the recent log, redrawn whenever the model reports a change.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "model/model.h"
#include "ringlog/ringlog.h"

namespace vesperlinctl {

extern const char* const kWatchUsage;

// Whether the arguments (after the global -socket option) name "watch".
bool IsWatchCommand(const std::vector<std::string>& args);

// The most log records a frame shows.
inline constexpr std::size_t kMaxWatchLog = 2000;

// One frame: the status line, the tunnels with their details, and the last
// `logLines` log records, each line ending in "\n". A frame has no empty
// line, so frames printed one after another are told apart by one.
std::string WatchFrame(const model::State& st, const std::vector<ringlog::Record>& logs,
                       std::size_t logLines);

// Runs `[-socket PATH] watch [-once] [-lang LANG] [-log N]` until ctx ends.
// On a terminal each frame replaces the last; otherwise every new frame is
// printed as a block followed by a blank line. With -once the first frame
// that shows the service's tunnels (or why there are none) is printed and
// the command ends: 0 when the service answered, 1 when it did not.
int Watch(const std::vector<std::string>& args, const base::Context& ctx, std::FILE* out,
          std::FILE* err);

}  // namespace vesperlinctl
