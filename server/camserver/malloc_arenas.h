// The C library's allocator for a long-running server with many threads.
//
// glibc gives every thread that allocates an arena of its own (up to eight a
// CPU). Each arena keeps the high-water mark of the short-lived buffers its
// thread made (request and reply texts, JSON, PNG encoding, events), so with
// a few dozen server threads resident memory climbs for minutes and stays
// there, although the memory in use does not grow. A small fixed number of
// arenas shared by all threads keeps it at one level.
#pragma once

namespace camserver {

// Arenas the server allows when its environment chose no number.
inline constexpr int kMallocArenas = 2;

// Limits the C library to `kMallocArenas` arenas, unless the environment
// already chose a number (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES): an operator's setting is kept. Call at the start of main,
// before any thread allocates. Returns the limit set, or 0 when none was set
// (the environment's choice, or a C library without arenas).
int limit_malloc_arenas();

}  // namespace camserver
