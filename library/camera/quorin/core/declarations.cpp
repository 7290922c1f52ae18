// The camera object's declarations (kDeclarations, in eq_quorin.h beside the
// members) given to the location.
#include "eq_quorin.h"
#include "varox/property_info.h"

std::span<const varox::PropertyDeclaration> EqFctQuorin::declarations() { return quorin_declarations::kDeclarations; }

void EqFctQuorin::declare_properties() { varox::declare_properties(*this, declarations()); }
