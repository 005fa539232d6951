#include "base/fmt.h"
#include "base/slot.h"
#include "base/spawn.h"
#include "engine/engine.h"
#include "net/lookup.h"

namespace engine {

base::Result<std::vector<netip::Addr>> LookupIP(const base::Context& ctx, std::string_view host) {
  using Answer = base::Result<std::vector<netip::Addr>>;
  // The system call cannot be interrupted: it finishes on its own thread,
  // which nobody waits for once the context has ended.
  base::Slot<Answer> answer;
  base::Spawn(
      [answer, name = std::string(host)]() mutable { answer.TryPut(net::LookupHost(name)); });
  if (auto a = answer.Take(ctx)) return std::move(*a);
  return base::Fail(base::Errorf("lookup %s: %w", host, *ctx.Err()));
}

}  // namespace engine
