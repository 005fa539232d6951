// vesperlinctl's commands that talk to the running service over its
// control socket: listing, storing and editing tunnels, connecting and
// disconnecting them, their status, statistics, log and rules, and stopping
// the service.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vesperlinctl {

extern const char* const kServiceUsage;

// Whether `command` (the first word after the global options) is one of
// the service commands; "rules" is when its verb is a service one
// (get, put, enable, disable, load, mode).
bool IsServiceCommand(const std::vector<std::string>& args);

// Runs `[-socket PATH] [-json] COMMAND ARGS...`. Human output, or with
// -json each result as one JSON line. A refused request prints the service's
// code and message ("vesperlinctl: busy: office is connected") and gives 1;
// bad usage gives 2.
int ServiceCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace vesperlinctl
