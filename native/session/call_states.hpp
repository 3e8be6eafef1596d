// The members of the module's LLMCallState, kept between callbacks while
// the enumeration is certain to give the same ones again.
#pragma once

#include <memory>

#include "common/globals.hpp"
#include "session/state.hpp"

namespace q3::session {

// The states as the module's LLMCallState gives them at this call; the
// reference is to the kept share, which interpreter code may replace: a
// caller that runs any holds its own copy.
const std::shared_ptr<const CallStates> &call_states(const Globals &g);

}  // namespace q3::session
