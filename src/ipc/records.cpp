/*
 * Reads request parameters strictly and writes the parameter and result records as JSON.
 * decodeParamsInto is the part of DecodeParams that does not depend on the record type: the
 * template passes the record's read method as a callback, and the outcome is judged once the
 * callback has returned. The to_json overloads are found by the JSON library through
 * argument-dependent lookup, so they must stay in the records' namespace.
 */
#include "ipc/records.h"

#include "engine/json.h"

namespace ipc {

base::Result<void> decodeParamsInto(const Json& raw,
                                    const std::function<void(ObjectReader&)>& read) {
  const Json empty = Json::object();
  ObjectReader r(raw.is_null() ? empty : raw, true);
  read(r);
  if (auto done = r.Finish(); !done) {
    // Wrapping the failure as a coded error makes the server answer "invalid"; a plain error would
    // go out as "internal".
    return base::Fail(Errorf(code::kInvalid, "parameters: %s", done.error().Message()));
  }
  return base::Ok();
}

namespace {

// An absent member leaves a reader's target unchanged, so leaving out an empty text reads back as
// the empty default.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

void to_json(Json& j, const NameParams& p) {
  j = Json{{"name", p.Name}};
}
void to_json(Json& j, const PutParams& p) {
  j = Json{{"name", p.Name}, {"text", p.Text}};
  putFlag(j, "create", p.Create);
}
void to_json(Json& j, const RenameParams& p) {
  j = Json{{"name", p.Name}, {"new_name", p.NewName}};
}
void to_json(Json& j, const AutoconnectParams& p) {
  j = Json{{"name", p.Name}};
  putFlag(j, "off", p.Off);
}
void to_json(Json& j, const LogsParams& p) {
  j = Json{{"since", p.Since}};
}
void to_json(Json& j, const RulesPutParams& p) {
  j = Json{{"name", p.Name}, {"text", p.Text}};
}
void to_json(Json& j, const RulesEnableParams& p) {
  j = Json{{"name", p.Name}};
  putFlag(j, "off", p.Off);
}
void to_json(Json& j, const RulesModeParams& p) {
  j = Json{{"mode", p.Mode}};
}
void to_json(Json& j, const RulesLoadParams& p) {
  j = Json{{"name", p.Name}};
  putText(j, "url", p.URL);
  putText(j, "text", p.Text);
  putText(j, "action", p.Action);
  putFlag(j, "rules", p.Rules);
}

void to_json(Json& j, const HelloResult& r) {
  j = Json{{"version", r.Version}};
}
void to_json(Json& j, const GetResult& r) {
  j = Json{{"name", r.Name}, {"text", r.Text}, {"has_password", r.HasPassword}};
}
void to_json(Json& j, const TunnelInfo& r) {
  j = Json{{"name", r.Name}};
  putFlag(j, "active", r.Active);
  putFlag(j, "autoconnect", r.Autoconnect);
}
void to_json(Json& j, const RulesResult& r) {
  j = Json{{"name", r.Name}, {"text", r.Text}, {"enabled", r.Enabled}, {"mode", r.Mode}};
}
void to_json(Json& j, const RulesPutResult& r) {
  // Starts as an object so that a result without warnings is {} and not null.
  j = Json::object();
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
}
void to_json(Json& j, const RulesLoadResult& r) {
  j = Json{{"added", r.Added}};
}

void to_json(Json& j, const Status& s) {
  j = Json::object();
  putText(j, "tunnel", s.Tunnel);
  // The engine's members are copied beside "tunnel" and not nested under a key of their own.
  // Assignment by key replaces an earlier member of the same name.
  Json engine;
  engine::to_json(engine, s.Engine);
  for (auto& [k, v] : engine.items()) j[k] = v;
  // Each element is converted by this same function, so the nested statuses have the same shape as
  // the outer one.
  if (!s.Active.empty()) j["active"] = s.Active;
  if (!s.Conflicts.empty()) j["conflicts"] = s.Conflicts;
}

}  // namespace ipc
