// Placeholder for an operation that is not written yet: stops the process.
#pragma once
#include <cstdio>
#include <cstdlib>
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define QUORIN_UNBUILT() (std::fprintf(stderr, "%s: not built yet\n", __func__), std::abort())
