// The process state of quor3_session: what its calls and callbacks keep from
// one call to the next, reached as g.state<session::State>() (made once by
// module.cpp).  Each field says what guards it: the GIL, or a mutex named
// beside it.
#pragma once

#include "common/globals.hpp"

namespace q3::session {

struct State : ModuleState {};

}  // namespace q3::session
