// One served point of the nearest-first search: its four slots as levels that
// candidates, offered by increasing (distance, index), pass through or stop
// at.  The argument that this gives the slots of offering every candidate in
// index order is in levels.txt.
#pragma once

#include <cstdint>
#include <limits>

#include "slots.hpp"

namespace qv::fast {

class Levels {
  public:
    bool full() const { return filled_ == kSlotCount; }

    // The first four candidates in index order, whatever their distance.
    void fill(std::int32_t j, double d) {
        occupant_[filled_] = j;
        start_[filled_] = d;
        if (++filled_ == kSlotCount) update_bound();
    }

    // Once full: a candidate offered from now on can change the slots only
    // if its distance is below this, the largest fill distance of a level
    // not yet settled (-inf once all are).  It never grows.
    double bound() const { return bound_; }

    // What offering a candidate did.
    enum class Offered { kSettled, kRecord, kPassed };

    // Once full: the next candidate by (distance, index), never NaN.  False
    // when every level was settled before it: the slots are final, and so
    // for every later candidate.
    bool offer(std::int32_t j, double d) { return take(j, d) != Offered::kSettled; }

    // offer(), telling also whether the candidate was a record of a level
    // (kRecord) or passed them all (kPassed); kSettled where offer() is
    // false.  Once a candidate at distance d passes them all, so does every
    // later one at d, having a greater index (levels.txt, "Repeated
    // places").
    Offered take(std::int32_t j, double d) {
        if (!(d < bound_)) return Offered::kSettled;
        for (int k = 0; k < kSlotCount; k++) {
            // A record of level k: closer than its fill, and no record
            // of it so far has a smaller index.
            if (d < start_[k] && j < lowest_[k]) {
                if (!recorded_[k]) {
                    occupant_[k] = j;
                    recorded_[k] = true;
                    update_bound();
                }
                lowest_[k] = j;
                return Offered::kRecord;
            }
            // Turned away: it reaches the next level.
        }
        return Offered::kPassed;
    }

    void store(SlotIndex *out) const {
        for (int k = 0; k < kSlotCount; k++) out[k] = k < filled_ ? occupant_[k] : -1;
    }

  private:
    // bound() anew, once full and whenever a level takes its first record.
    // A NaN fill distance never counts (NaN > bound is false).
    void update_bound() {
        double bound = -std::numeric_limits<double>::infinity();
        for (int k = 0; k < kSlotCount; k++) {
            if (!recorded_[k] && start_[k] > bound) bound = start_[k];
        }
        bound_ = bound;
    }

    std::int32_t occupant_[kSlotCount] = {-1, -1, -1, -1};
    // The fill distance s_k of each level.
    double start_[kSlotCount] = {0.0, 0.0, 0.0, 0.0};
    // The smallest index among the records of each level.  (Of the
    // candidates that reached a level, one turned away for its distance
    // has every later one turned away too: only records matter.)
    std::int32_t lowest_[kSlotCount] = {kNone, kNone, kNone, kNone};
    // Whether each level took its first record (its final occupant).
    bool recorded_[kSlotCount] = {false, false, false, false};
    int filled_ = 0;
    double bound_ = -std::numeric_limits<double>::infinity();

    static constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();
};

}  // namespace qv::fast
