// The control protocol's wire records: requests, messages, events, the
// coded errors handlers return, and what the server knows of its peer.
//
// Each message is one JSON object on one line. A request carries a number,
// a method and parameters; a message answers one (with "id") or is an event
// (with "event"); a message with neither is the refusal of a peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "ipc/json.h"

namespace ipc {

// "hello" answers this version.
inline constexpr int kVersion = 4;

// The error codes a message's "error" carries.
namespace code {
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kNotFound = "notfound";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kInternal = "internal";
}  // namespace code

// A coded error as it travels: the detail of a base::Error whose message is
// "CODE: MESSAGE", so handlers return it like any other error and callers
// find it with As<ipc::Error>() through any wrapping.
struct Error {
  std::string Code;
  std::string Message;

  base::Error AsError() const;
};

// A base::Error carrying an ipc::Error with this code and the formatted message.
template <class... A>
base::Error Errorf(std::string_view code, std::string_view format, const A&... args) {
  return Error{std::string(code), base::Sprintf(format, args...)}.AsError();
}

// True when `err` is, or wraps, an ipc::Error with this code.
bool IsCode(const base::Error& err, std::string_view code);

// The refusal every unadmitted peer receives.
base::Error DeniedError();

struct Request {
  std::uint64_t ID = 0;
  std::string Method;
  Json Params;  // null when absent
};

struct Message {
  std::uint64_t ID = 0;
  Json Result;  // null when absent
  std::optional<ipc::Error> Error;
  std::string Event;
  Json Data;  // null when absent
};

struct Event {
  std::string Name;
  Json Data;
};

// What the server learned about the process at the other end.
struct Peer {
  std::int64_t PID = 0;             // 0 when unknown
  std::uint32_t UID = 0;            // numeric user id (Linux); 0 on Windows
  std::vector<std::uint32_t> GIDs;  // numeric group ids (Linux)
  std::string SID;                  // the user's SID (Windows)
  std::vector<std::string> Groups;  // SIDs of the enabled groups (Windows)
  bool Admin = false;               // root, LocalSystem or an elevated administrator
};

// Decodes a request line strictly: members matched without regard to case,
// an unknown member, a wrong type, an "id" of 0 or an empty "method" fail.
base::Result<Request> DecodeRequest(std::string_view line);
// Decodes a message line leniently: unknown members are ignored.
base::Result<Message> DecodeMessage(std::string_view line);

// The wire forms, without the line feed.
std::string EncodeRequest(const Request& r);
std::string EncodeMessage(const Message& m);

void to_json(Json& j, const Peer& p);

}  // namespace ipc
