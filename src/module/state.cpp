// Definitions of the process-wide state.
#include "state.hpp"

namespace qv {

ModuleState g_state = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
Identifiers g_ids = {};

}  // namespace qv
