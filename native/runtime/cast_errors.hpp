// Whether a cast that NumPy checks as it writes could raise under the
// caller's settings: NumPy's floating-point error modes and the warnings
// machinery, each judged again only when what it looks at has changed.
#pragma once

#include "common/globals.hpp"

namespace q3::runtime {

// True when NumPy's handling of an invalid value or an overflow in a cast
// could raise: set_input_tensor() then takes the NumPy formulation, which
// raises before anything reaches the block.
bool cast_errors_may_raise(const Globals &g);

}  // namespace q3::runtime
