#include "engine/resolve.h"

#include <algorithm>
#include <thread>

#include "base/fmt.h"
#include "base/slot.h"
#include "engine/engine.h"

namespace engine {

void appendAddr(std::vector<netip::Addr>& out, std::span<const std::uint8_t> bytes) {
  const auto a = netip::Addr::FromBytes(bytes);
  if (a.IsValid() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

base::Result<std::vector<netip::Addr>> LookupIP(const base::Context& ctx, std::string_view host) {
  using Answer = base::Result<std::vector<netip::Addr>>;
  // The system call cannot be interrupted: it finishes on its own thread,
  // which nobody waits for once the context has ended.
  base::Slot<Answer> answer;
  std::thread([answer, name = std::string(host)]() mutable {
    answer.TryPut(systemLookup(name));
  }).detach();
  if (auto a = answer.Take(ctx)) return std::move(*a);
  return base::Fail(base::Errorf("lookup %s: %w", host, *ctx.Err()));
}

}  // namespace engine
