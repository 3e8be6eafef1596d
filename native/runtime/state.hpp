// The process state of quor3_runtime: what its calls keep from one call to
// the next, reached as g.state<runtime::State>() (made once by module.cpp).
// Each field says what guards it: the GIL, or a mutex named beside it.
#pragma once

#include "common/globals.hpp"

namespace q3::runtime {

struct State : ModuleState {};

}  // namespace q3::runtime
