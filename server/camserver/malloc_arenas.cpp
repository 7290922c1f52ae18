/*
 * Caps the number of glibc malloc arenas through mallopt, after checking that the environment has
 * not chosen a number itself.
 */
#include "malloc_arenas.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace camserver {

namespace {

bool environment_sets_arenas() {
  // A variable set to an empty text counts as no choice.
  if (const char* v = std::getenv("MALLOC_ARENA_MAX"); v != nullptr && *v != '\0') return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max=") != nullptr;
}

}  // namespace

int limit_malloc_arenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  if (environment_sets_arenas()) return 0;
  if (mallopt(M_ARENA_MAX, kMallocArenas) != 1) return 0;
  return kMallocArenas;
#else
  return 0;
#endif
}

}  // namespace camserver
