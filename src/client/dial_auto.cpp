/*
 * Decides when fallback stops; success wins even if the context has ended.
 */
#include "client/dial_auto.h"

namespace client {

bool done(const base::Context& ctx, const sessionResult& r) {
  if (r) return true;
  const base::Error& e = r.error();
  return e.Is(kRefused) || e.As<MovedError>() != nullptr || ctx.Done();
}

}  // namespace client
