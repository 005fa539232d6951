// The parameter and result records of the control methods. Parameters are
// decoded strictly (DecodeParams); results are written with their members
// in the order of the wire tables, zero values left out where marked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/status.h"
#include "ipc/json.h"
#include "ipc/protocol.h"

namespace ipc {

struct EmptyParams {
  void read(ObjectReader&) {}
};
struct NameParams {
  std::string Name;
  void read(ObjectReader& r) { r.String("name", Name); }
};
struct PutParams {
  std::string Name;
  std::string Text;
  bool Create = false;
  void read(ObjectReader& r) {
    r.String("name", Name);
    r.String("text", Text);
    r.Bool("create", Create);
  }
};
struct RenameParams {
  std::string Name;
  std::string NewName;
  void read(ObjectReader& r) {
    r.String("name", Name);
    r.String("new_name", NewName);
  }
};
struct AutoconnectParams {
  std::string Name;
  bool Off = false;
  void read(ObjectReader& r) {
    r.String("name", Name);
    r.Bool("off", Off);
  }
};
struct LogsParams {
  std::uint64_t Since = 0;
  void read(ObjectReader& r) { r.Uint64("since", Since); }
};
struct RulesPutParams {
  std::string Name;
  std::string Text;
  void read(ObjectReader& r) {
    r.String("name", Name);
    r.String("text", Text);
  }
};
struct RulesEnableParams {
  std::string Name;
  bool Off = false;
  void read(ObjectReader& r) {
    r.String("name", Name);
    r.Bool("off", Off);
  }
};
struct RulesModeParams {
  std::string Mode;
  void read(ObjectReader& r) { r.String("mode", Mode); }
};
struct RulesLoadParams {
  std::string Name;
  std::string URL;
  std::string Text;
  std::string Action;
  bool Rules = false;
  void read(ObjectReader& r) {
    r.String("name", Name);
    r.String("url", URL);
    r.String("text", Text);
    r.String("action", Action);
    r.Bool("rules", Rules);
  }
};

void to_json(Json& j, const NameParams& p);
void to_json(Json& j, const PutParams& p);
void to_json(Json& j, const RenameParams& p);
void to_json(Json& j, const AutoconnectParams& p);
void to_json(Json& j, const LogsParams& p);
void to_json(Json& j, const RulesPutParams& p);
void to_json(Json& j, const RulesEnableParams& p);
void to_json(Json& j, const RulesModeParams& p);
void to_json(Json& j, const RulesLoadParams& p);

// Decodes a request's parameters strictly into a record; absent parameters
// count as {}. A failure is Error{"invalid", "parameters: " + the decoder's message}.
base::Result<void> decodeParamsInto(const Json& raw,
                                    const std::function<void(ObjectReader&)>& read);
template <class T>
base::Result<T> DecodeParams(const Json& raw) {
  T out;
  auto r = decodeParamsInto(raw, [&](ObjectReader& rd) { out.read(rd); });
  if (!r) return base::Fail(r.error());
  return out;
}

struct HelloResult {
  int Version = kVersion;
};
struct GetResult {
  std::string Name;
  std::string Text;
  bool HasPassword = false;
};
struct TunnelInfo {
  std::string Name;
  bool Active = false;
  bool Autoconnect = false;
};
struct RulesResult {
  std::string Name;
  std::string Text;
  bool Enabled = false;
  std::string Mode;
};
struct RulesPutResult {
  std::vector<std::string> Warnings;
};
struct RulesLoadResult {
  std::int64_t Added = 0;
};

// The service's view of its tunnels: one tunnel's engine status, its route
// conflicts (each in the route checker's JSON form) and, at the top level,
// one Status per running tunnel.
struct Status {
  std::string Tunnel;
  engine::Status Engine;
  std::vector<Status> Active;
  std::vector<Json> Conflicts;
};

void to_json(Json& j, const HelloResult& r);
void to_json(Json& j, const GetResult& r);
void to_json(Json& j, const TunnelInfo& r);
void to_json(Json& j, const RulesResult& r);
void to_json(Json& j, const RulesPutResult& r);
void to_json(Json& j, const RulesLoadResult& r);
void to_json(Json& j, const Status& s);

}  // namespace ipc
