// Failure locations and the traceback entries that present the module's
// functions as if they were interpreted code in the module source.
#pragma once

#include "../compat.hpp"

namespace qv {

// A function that adds traceback entries: its qualified name, the file of its
// implementation (shown with the implementation line when the switch is on)
// and a small number that keeps its cached code objects apart from those of
// the other functions.
struct FunctionSite {
    const char *name;
    const char *impl_file;
    int id;
};

struct FunctionSite;

// Where the latest failure happened.  Overwritten when a failure is detected,
// read when its traceback entry is added.  `site`: the entry that the latest
// failure recorded with one names (the fast path's, whose stages detect
// failures in files of their own); a failure recorded without one leaves it.
struct FailureLocation {
    const char *source_file;
    int source_line;
    int impl_line;
    const FunctionSite *site;
};

extern FailureLocation g_failure;

inline void record_failure(int source_line, int impl_line) {
    g_failure.source_line = source_line;
    g_failure.impl_line = impl_line;
}

// As above, for an entry of `site`, whose file holds impl_line.
inline void record_failure(const FunctionSite &site, int source_line, int impl_line) {
    g_failure.site = &site;
    record_failure(source_line, impl_line);
}

// Appends one entry for `site` to the pending exception's traceback.  Reports
// nothing: an entry that cannot be built is simply missing, and the exception
// of the call that failed then replaces the pending one.
void add_traceback(const FunctionSite &site, int impl_line, int source_line,
                   const char *source_file);

// Adds the entry for the failure just recorded.
inline void add_traceback_here(const FunctionSite &site) {
    add_traceback(site, g_failure.impl_line, g_failure.source_line, g_failure.source_file);
}

// The file name part of a path, usable in constant expressions on __FILE__.
constexpr const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

}  // namespace qv

// Records the failure of the statement at `source_line` of the module source,
// detected on this line of the implementation, and jumps to `label`.
#define QV_FAIL_AT(source_line, label)                \
    do {                                              \
        ::qv::record_failure((source_line), __LINE__); \
        goto label;                                   \
    } while (0)
