// The server's location table, as the locations see it.
#pragma once

class EqFct;

// The location at `*index`, or null past the last one. Every non-null result is
// released with eq_rel(*index) when the caller is done with it.
EqFct* eq_acq(int* index, const char* name);
void eq_rel(int index);

// Factory a location library exports: creates the location object for a function code.
extern "C" {
typedef EqFct* (*varox_create_location_fn)(int fct_code);
}
