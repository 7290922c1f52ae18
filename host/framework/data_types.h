// The one table of request data types: how each type stores its elements,
// its shape, its width, and whether it carries a plain numeric value.
#pragma once

namespace varox::detail {

enum class Storage { none, sig, uns, flt, str, multi };
enum class Shape { none, scalar, array, record, spectrum, text, multi };

struct DataTypeRow {
  int type;
  const char* name;
  Storage storage;  // which element vector of EqData holds the values
  Shape shape;
  int bits;      // element width for narrowing (1: boolean, 64: none)
  bool numeric;  // a single value or array that converts to a number
};

// The row of `type`, or null for a type not in the table.
const DataTypeRow* data_type_row(int type);

inline Storage storage_of(int type) {
  const DataTypeRow* r = data_type_row(type);
  return r ? r->storage : Storage::none;
}

}  // namespace varox::detail
