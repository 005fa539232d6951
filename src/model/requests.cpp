// The control requests the app makes, each with the model's deadline.
#include "i18n/i18n.h"
#include "ipc/decode.h"
#include "model/model.h"

namespace model {

namespace {

// Hands a failed request's error on and decodes only a successful reply, so the caller finds both
// kinds of failure in one Result.
template <class T>
base::Result<T> decoded(const base::Result<ipc::Json>& r,
                        base::Result<T> (*decode)(const ipc::Json&)) {
  if (!r) return base::Fail(r.error());
  return decode(*r);
}

// For requests whose reply holds nothing the app needs: the body is dropped unread and only
// success or the error remains.
base::Result<void> done(const base::Result<ipc::Json>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

// Read anew for each request, so unlike the loop's copy it follows a later change of the field.
Model::Duration Model::callTimeout() const {
  return CallTimeout == Duration::zero() ? std::chrono::seconds(10) : CallTimeout;
}

// Every request below goes through here. It leaves the mirrored state alone: what a request
// changes in the service shows up in State only once the session applies an event about it.
base::Result<ipc::Json> Model::Request(std::string_view method, const ipc::Json& params) {
  std::shared_ptr<ipc::Client> c;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the client object alive if the session ends meanwhile, and lets the
    // call run without the lock, so a slow reply does not hold up the event loop or readers of the
    // state.
    c = client_;
  }
  if (!c) {
    // The translated text is for the user; kOffline wrapped inside lets code recognise the error
    // in whatever language it is shown.
    return base::Fail(
        base::Error::Wrapping(i18n::T("the Vesperlin service is not available"), {kOffline}));
  }
  // Not derived from the context given to Run, so the deadline is what bounds the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), callTimeout());
  auto r = c->Call(ctx, method, params);
  cancel();
  return r;
}

base::Result<ipc::GetResult> Model::Get(const std::string& name) {
  return decoded(Request("get", ipc::Json(ipc::NameParams{name})), ipc::DecodeGet);
}

base::Result<void> Model::Connect(const std::string& name) {
  return done(Request("connect", ipc::Json(ipc::NameParams{name})));
}

base::Result<void> Model::Disconnect(const std::string& name) {
  return done(Request("disconnect", ipc::Json(ipc::NameParams{name})));
}

// The flag is sent negated: turning autoconnect on sends false, turning it off sends true.
base::Result<void> Model::SetAutoconnect(const std::string& name, bool on) {
  return done(Request("autoconnect", ipc::Json(ipc::AutoconnectParams{name, !on})));
}

base::Result<void> Model::Delete(const std::string& name) {
  return done(Request("delete", ipc::Json(ipc::NameParams{name})));
}

base::Result<void> Model::Rename(const std::string& name, const std::string& newName) {
  return done(Request("rename", ipc::Json(ipc::RenameParams{name, newName})));
}

base::Result<void> Model::Put(const std::string& name, const std::string& text, bool create) {
  return done(Request("put", ipc::Json(ipc::PutParams{name, text, create})));
}

base::Result<void> Model::Shutdown() {
  return done(Request("shutdown"));
}

base::Result<ipc::RulesResult> Model::Rules(const std::string& name) {
  return decoded(Request("rules.get", ipc::Json(ipc::NameParams{name})), ipc::DecodeRules);
}

base::Result<std::vector<std::string>> Model::PutRules(const std::string& name,
                                                       const std::string& text) {
  auto r = decoded(Request("rules.put", ipc::Json(ipc::RulesPutParams{name, text})),
                   ipc::DecodeRulesPut);
  if (!r) return base::Fail(r.error());
  // Warnings belong to a text the service accepted; a refused one has already returned as an error
  // above.
  return std::move(r->Warnings);
}

// Negated in the same way as in SetAutoconnect: `on` is sent as false.
base::Result<void> Model::EnableRules(const std::string& name, bool on) {
  return done(Request("rules.enable", ipc::Json(ipc::RulesEnableParams{name, !on})));
}

base::Result<void> Model::SetRulesMode(const std::string& mode) {
  return done(Request("rules.mode", ipc::Json(ipc::RulesModeParams{mode})));
}

base::Result<std::int64_t> Model::LoadRules(const std::string& name, const std::string& url,
                                            const std::string& text, const std::string& action) {
  // Uses the same service method as LoadRuleFile; Rules = false marks a plain list, whose entries
  // need the action given here.
  ipc::RulesLoadParams p{.Name = name, .URL = url, .Text = text, .Action = action, .Rules = false};
  auto r = decoded(Request("rules.load", ipc::Json(p)), ipc::DecodeRulesLoad);
  if (!r) return base::Fail(r.error());
  return r->Added;
}

base::Result<std::int64_t> Model::LoadRuleFile(const std::string& name, const std::string& url,
                                               const std::string& text) {
  // Rules = true marks a rule file, and the action is left empty.
  ipc::RulesLoadParams p{.Name = name, .URL = url, .Text = text, .Action = "", .Rules = true};
  auto r = decoded(Request("rules.load", ipc::Json(p)), ipc::DecodeRulesLoad);
  if (!r) return base::Fail(r.error());
  return r->Added;
}

}  // namespace model
