/*
 * Describes the request data types in one constant table, searched linearly by type number. EqData
 * takes storage, shape, width and name from it, so a new type needs a row before set_ints,
 * set_uints or set_floats will accept it.
 */
#include "data_types.h"

#include "varox/eq_data.h"

namespace varox::detail {

namespace {

using enum Storage;
using S = Shape;

// Shapes are written with S:: because none and multi exist in both enums, and the bare names are
// taken by Storage. A bool uses signed storage with width 1, so narrowing turns it into 0 or 1.
constexpr DataTypeRow kRows[] = {
    {DATA_NULL, "null", none, S::none, 0, false},
    {DATA_INT, "int", sig, S::scalar, 32, true},
    {DATA_FLOAT, "float", flt, S::scalar, 32, true},
    {DATA_STRING, "string", str, S::text, 0, false},
    {DATA_BOOL, "bool", sig, S::scalar, 1, true},
    {DATA_DOUBLE, "double", flt, S::scalar, 64, true},
    {DATA_IIII, "iiii", sig, S::record, 32, false},
    {DATA_SPECTRUM, "spectrum", flt, S::spectrum, 32, false},
    {DATA_SHORT, "short", sig, S::scalar, 16, true},
    {DATA_LONG, "long", sig, S::scalar, 64, true},
    {DATA_USHORT, "ushort", uns, S::scalar, 16, true},
    {DATA_UINT, "uint", uns, S::scalar, 32, true},
    {DATA_ULONG, "ulong", uns, S::scalar, 64, true},
    {DATA_MULTI, "multi", multi, S::multi, 0, false},
    {DATA_A_FLOAT, "a_float", flt, S::array, 32, true},
    {DATA_A_INT, "a_int", sig, S::array, 32, true},
    {DATA_A_DOUBLE, "a_double", flt, S::array, 64, true},
    {DATA_A_BOOL, "a_bool", sig, S::array, 1, true},
    {DATA_A_SHORT, "a_short", sig, S::array, 16, true},
    {DATA_A_LONG, "a_long", sig, S::array, 64, true},
    {DATA_A_USHORT, "a_ushort", uns, S::array, 16, true},
    {DATA_A_UINT, "a_uint", uns, S::array, 32, true},
    {DATA_A_ULONG, "a_ulong", uns, S::array, 64, true},
};

}  // namespace

const DataTypeRow* data_type_row(int type) {
  for (const DataTypeRow& r : kRows)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace varox::detail
