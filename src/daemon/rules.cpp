// The rules methods, and the rules each running engine is given.
#include "rules/rules.h"

#include "base/fmt.h"
#include "daemon/daemon.h"
#include "daemon/engine_tunnel.h"
#include "engine/json.h"

namespace daemond {

namespace {

// Native rules ending in "all, proxy" make a tunnel the default route; two
// such tunnels would both claim everything.
const base::Error kProxyAllInUse("rules ending in \"all, proxy\" in native mode are already used");

// How long a list download may take, on top of the request's own limit.
constexpr auto kDownloadTime = std::chrono::seconds(30);

// A null set, as of an engine without rules, claims nothing.
bool proxiesAll(const std::shared_ptr<const rules::Set>& set) {
  return set && set->Fallback() == rules::Action::kProxy;
}

base::Error invalid(const base::Error& err) {
  return ipc::Errorf(ipc::code::kInvalid, "%s", err.Message());
}

}  // namespace

// Errors about the tunnel's name or existence keep the code storeErr gives them; the rest counts
// as a fault in the rules and becomes kInvalid.
base::Error rulesErr(const base::Error& err) {
  if (err.Is(confstore::ErrNotFound) || err.Is(confstore::ErrExists) ||
      err.Is(confstore::ErrInvalidName)) {
    return storeErr(err);
  }
  return invalid(err);
}

// Fails only when another tunnel already holds "all, proxy" in native mode. Rules that cannot be
// read or that the engine refuses are logged and cleared, and the result is Ok, so the tunnel goes
// on without rules. It works on the caller's snapshot `running` and does not take mu_ itself.
base::Result<void> Daemon::applyRules(const std::string& name, engine::Engine& e,
                                      const std::vector<std::shared_ptr<active>>& running,
                                      const slog::Logger& log) {
  // Clearing is meant to keep the engine from running on with its earlier rules after the stored
  // ones failed.
  auto clear = [&](const base::Error& err) {
    log.Warn("rules: not applied", slog::Any("error", err));
    (void)e.SetRules(nullptr, false);
  };
  auto parsed = Store->ParseRules(name);
  if (!parsed) {
    clear(parsed.error());
    return base::Ok();
  }
  for (const auto& w : parsed->Warnings) log.Warn("rules: " + w);
  auto mode = Store->Settings();
  if (!mode) log.Warn("rules: the settings", slog::Any("error", mode.error()));
  // Unreadable settings give an empty mode, which is not native.
  const std::string modeText = mode ? *mode : std::string();
  const bool native = modeText == "native";

  if (native && proxiesAll(parsed->Set)) {
    for (const auto& other : running) {
      // The list may hold the tunnel itself, whose own earlier rules are no conflict.
      if (other->name == name) continue;
      auto* o = dynamic_cast<EngineTunnel*>(other->t.get());
      if (!o) continue;
      // Asks the engine, not the store: a tunnel whose stored rules are not in force does not
      // block others.
      const auto setting = o->Engine().Rules();
      if (setting.Native && proxiesAll(setting.Set)) {
        base::Error err =
            base::Errorf("%w by %s: turn its rules off or end them in \"all, direct\"",
                         kProxyAllInUse, other->name);
        clear(err);
        return base::Fail(err);
      }
    }
  }
  if (auto r = e.SetRules(parsed->Set, native); !r) {
    clear(r.error());
    return base::Ok();
  }
  if (parsed->Set) {
    log.Info("rules applied", slog::String("mode", modeText),
             slog::Int("rules", static_cast<std::int64_t>(parsed->Set->Rules().size())));
  }
  return base::Ok();
}

// An empty name means every running engine. The list is copied under mu_ and used after its
// release, the shared pointers keeping the tunnels alive. Order matters: when two "all, proxy"
// tunnels are switched to native mode, the first gets its rules, and the second finds the first
// one native and has its own cleared.
void Daemon::reapplyRules(const std::string& name) {
  std::vector<std::shared_ptr<active>> running;
  {
    std::lock_guard lock(mu_);
    running = activeLocked();
  }
  for (const auto& a : running) {
    if (!name.empty() && a->name != name) continue;
    auto* e = dynamic_cast<EngineTunnel*>(a->t.get());
    if (!e) continue;
    (void)applyRules(a->name, e->Engine(), running, logger().With(slog::String("tunnel", a->name)));
  }
}

Daemon::Result Daemon::rulesGet(const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::NameParams>(params);
  if (!p) return base::Fail(p.error());
  // Loaded only to refuse an unknown or unreadable tunnel; the configuration itself is not used.
  if (auto cfg = Store->Load(p->Name); !cfg) return base::Fail(loadErr(cfg.error()));
  auto text = Store->Rules(p->Name);
  if (!text) return base::Fail(storeErr(text.error()));
  auto mode = Store->Settings();
  if (!mode) return base::Fail(mode.error());
  return ipc::Json(ipc::RulesResult{p->Name, text->Text, text->Enabled, *mode});
}

// The rules are stored first and then given to the running engine. A conflict found there reaches
// the log, not this answer.
Daemon::Result Daemon::rulesPut(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::RulesPutParams>(params);
  if (!p) return base::Fail(p.error());
  auto warnings = Store->PutRules(p->Name, p->Text);
  if (!warnings) return base::Fail(rulesErr(warnings.error()));
  log.Info("rules stored", slog::String("tunnel", p->Name),
           slog::Int("warnings", static_cast<std::int64_t>(warnings->size())));
  reapplyRules(p->Name);
  return ipc::Json(ipc::RulesPutResult{std::move(*warnings)});
}

Daemon::Result Daemon::rulesEnable(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::RulesEnableParams>(params);
  if (!p) return base::Fail(p.error());
  if (auto r = Store->EnableRules(p->Name, !p->Off); !r) return base::Fail(rulesErr(r.error()));
  log.Info("rules turned on or off", slog::String("tunnel", p->Name), slog::Bool("off", p->Off));
  reapplyRules(p->Name);
  return ipc::Json::object();
}

// The mode belongs to the whole store, not to one tunnel, hence the empty name given to
// reapplyRules.
Daemon::Result Daemon::rulesMode(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::RulesModeParams>(params);
  if (!p) return base::Fail(p.error());
  if (auto r = Store->SetRulesMode(p->Mode); !r) return base::Fail(invalid(r.error()));
  log.Info("rules mode set", slog::String("mode", p->Mode));
  reapplyRules("");
  return ipc::Json::object();
}

// The action and the tunnel are checked before the download, so that a bad request fails at once
// and not after up to 30 s.
Daemon::Result Daemon::rulesLoad(const base::Context& ctx, const slog::Logger& log,
                                 const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::RulesLoadParams>(params);
  if (!p) return base::Fail(p.error());
  rules::Action action = rules::Action::kNone;
  if (!p->Rules) {
    auto a = rules::ParseAction(p->Action);
    if (!a) return base::Fail(invalid(a.error()));
    action = *a;
  }
  if (auto cfg = Store->Load(p->Name); !cfg) return base::Fail(loadErr(cfg.error()));

  std::string data;
  if (!p->URL.empty()) {
    if (!p->Text.empty()) {
      return base::Fail(
          ipc::Errorf(ipc::code::kInvalid, "give a URL or the text of a file, not both"));
    }
    auto client = HTTP ? HTTP : rules::NewHTTPClient();
    // The timeout is derived from ctx, so the end of the request also ends the download.
    auto [dctx, cancel] = base::WithTimeout(ctx, kDownloadTime);
    auto body = rules::Download(dctx, *client, p->URL, rules::kDownloadLimit);
    cancel();
    if (!body) return base::Fail(invalid(body.error()));
    data.assign(body->begin(), body->end());
  } else if (p->Text.empty()) {
    return base::Fail(ipc::Errorf(ipc::code::kInvalid, "give a URL or the text of a file"));
  } else {
    data = std::move(p->Text);
  }

  // Read after the download, so that rules changed while it ran are not overwritten with older
  // text.
  auto current = Store->Rules(p->Name);
  if (!current) return base::Fail(storeErr(current.error()));
  // With no rules yet, editing starts from "all, proxy": what the added entries do not match stays
  // in the tunnel.
  std::string text = current->Text.empty() ? std::string("all, proxy\n") : current->Text;

  base::Result<rules::Edited> edited = rules::Edited{};
  if (p->Rules) {
    edited = rules::Merge(text, data);
    if (!edited) {
      return base::Fail(ipc::Errorf(ipc::code::kInvalid, "the rules: %v", edited.error()));
    }
  } else {
    auto list = rules::ParseList(data);
    if (!list) return base::Fail(ipc::Errorf(ipc::code::kInvalid, "the list: %v", list.error()));
    edited = rules::Append(text, *list, action);
    if (!edited) return base::Fail(rulesErr(edited.error()));
  }
  // With nothing added the store is not written, so the starting text above is not saved either.
  if (edited->Added > 0) {
    if (auto w = Store->PutRules(p->Name, edited->Text); !w) return base::Fail(rulesErr(w.error()));
  }
  log.Info("a list added to the rules", slog::String("tunnel", p->Name),
           slog::Int("added", edited->Added), slog::String("url", p->URL));
  reapplyRules(p->Name);
  return ipc::Json(ipc::RulesLoadResult{edited->Added});
}

}  // namespace daemond
