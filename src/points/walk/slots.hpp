// The four neighbour slots of a served point, as the walks hand them out.
#pragma once

#include <cstdint>

namespace qv::fast {

constexpr int kSlotCount = 4;

// The index of a slot's point (indexes stay below 2^31), or -1 for None.
using SlotIndex = std::int32_t;

}  // namespace qv::fast
