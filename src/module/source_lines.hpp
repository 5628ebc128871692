// The lines of the module source (quorvelle.qv) that findClose's failures
// name, one per statement of the walk: the general walk's and the fast
// path's alike.
#pragma once

namespace qv {

// Lines of the module source, one per statement of the walk.
enum SourceLine : int {
    kLineLength = 9,
    kLineNewList = 14,
    kLineServed = 15,
    kLineCandidate = 17,
    kLineDistance = 18,
    kLineDiffers = 19,
    kLineSlotEmpty = 23,
    kLineFillSlot = 24,
    kLineCloser = 28,
    kLineReplaceSlot = 29,
    kLineAttach = 31,
};

}  // namespace qv
