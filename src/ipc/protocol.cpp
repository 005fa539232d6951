/*
 * Turns requests, messages and coded errors into single JSON texts and back. Decoding runs Parse
 * and then an ObjectReader, whose first failure sticks, so the member reads go unchecked and
 * Finish reports the outcome. Requests are read strictly and messages leniently. Encoding fills an
 * ordered object, so the order of the assignments is the order of the members on the wire.
 */
#include "ipc/protocol.h"

namespace ipc {

base::Error Error::AsError() const {
  return base::Error::WithDetail(Code + ": " + Message, *this);
}

bool IsCode(const base::Error& err, std::string_view code) {
  const Error* e = err.As<Error>();
  return e && e->Code == code;
}

base::Error DeniedError() {
  return Errorf(code::kDenied, "not allowed to control the vesperlin daemon");
}

namespace {

// Leaves `out` empty when the member is absent or null, and also when its value does not read as
// an error object, so such a message still decodes.
void readError(ObjectReader& r, std::optional<Error>& out) {
  Json raw;
  r.Raw("error", raw);
  if (raw.is_null()) return;
  ObjectReader er(raw, false);
  Error e;
  er.String("code", e.Code);
  er.String("message", e.Message);
  if (er.Finish()) out = std::move(e);
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view line) {
  auto j = Parse(line);
  if (!j) return base::Fail(j.error());
  Request req;
  ObjectReader r(*j, true);
  r.Uint64("id", req.ID);
  r.String("method", req.Method);
  r.Raw("params", req.Params);
  if (auto done = r.Finish(); !done) return base::Fail(done.error());
  // ID starts at 0 and Finish accepts an absent or null member, so this catches a missing id as
  // well as a written 0.
  if (req.ID == 0) return base::Fail(base::Error("request id 0"));
  if (req.Method.empty()) return base::Fail(base::Error("request without a method"));
  return req;
}

base::Result<Message> DecodeMessage(std::string_view line) {
  auto j = Parse(line);
  if (!j) return base::Fail(j.error());
  Message m;
  ObjectReader r(*j, false);
  r.Uint64("id", m.ID);
  r.Raw("result", m.Result);
  readError(r, m.Error);
  r.String("event", m.Event);
  r.Raw("data", m.Data);
  if (auto done = r.Finish(); !done) return base::Fail(done.error());
  return m;
}

std::string EncodeRequest(const Request& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["method"] = r.Method;
  if (!r.Params.is_null()) j["params"] = r.Params;
  return Encode(j);
}

std::string EncodeMessage(const Message& m) {
  Json j = Json::object();
  // With ID 7, a null Result and no error the text is {"id":7,"result":null}; with an error set,
  // the null result is left out.
  if (m.ID != 0) j["id"] = m.ID;
  // A response always has a result or an error, even a null result.
  if (!m.Result.is_null() || (m.ID != 0 && !m.Error)) j["result"] = m.Result;
  if (m.Error) j["error"] = Json{{"code", m.Error->Code}, {"message", m.Error->Message}};
  if (!m.Event.empty()) j["event"] = m.Event;
  if (!m.Data.is_null()) j["data"] = m.Data;
  return Encode(j);
}

void to_json(Json& j, const Peer& p) {
  j = Json::object();
  if (p.PID != 0) j["pid"] = p.PID;
  // Written even when 0, which is root's id on Linux.
  j["uid"] = p.UID;
  if (!p.GIDs.empty()) j["gids"] = p.GIDs;
  if (!p.SID.empty()) j["sid"] = p.SID;
  if (!p.Groups.empty()) j["groups"] = p.Groups;
  if (p.Admin) j["admin"] = true;
}

}  // namespace ipc
