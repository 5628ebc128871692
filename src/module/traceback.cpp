// Traceback entries, the cache of their synthetic code objects, and the
// cline_in_traceback switch.
#include "traceback.hpp"

#include <cstddef>

#include "state.hpp"

namespace qv {

FailureLocation g_failure = {kSourceFile, 0, 0, nullptr};

namespace {

// One cached code object.  An entry is identified by the function it was
// made for and its line key: the source line, or the negated implementation
// line when that is shown.
struct CacheEntry {
    int site;
    int line_key;
    PyCodeObject *code;  // owned
};

struct CodeCache {
    int count;
    int capacity;
    CacheEntry *entries;
};

CodeCache g_cache = {0, 0, nullptr};

constexpr int kCacheGrowth = 64;

// Orders (site, line_key) pairs: negative, zero or positive.
int compare_key(int site, int line_key, const CacheEntry &entry) {
    if (site != entry.site) return site < entry.site ? -1 : 1;
    if (line_key != entry.line_key) return line_key < entry.line_key ? -1 : 1;
    return 0;
}

// Binary search over the sorted entries of an existing, non-empty cache:
// the position of the key, or where it would be inserted.
int cache_position(int site, int line_key) {
    const CacheEntry *entries = g_cache.entries;
    const int count = g_cache.count;
    if (compare_key(site, line_key, entries[count - 1]) > 0) return count;
    int start = 0;
    int end = count - 1;
    int middle = 0;
    while (start < end) {
        middle = start + (end - start) / 2;
        const int cmp = compare_key(site, line_key, entries[middle]);
        if (cmp < 0) {
            end = middle;
        } else if (cmp > 0) {
            start = middle + 1;
        } else {
            return middle;
        }
    }
    return compare_key(site, line_key, entries[middle]) <= 0 ? middle : middle + 1;
}

// New reference to the cached code object, or null when there is none.
PyCodeObject *cache_lookup(int site, int line_key) {
    if (line_key == 0 || !g_cache.entries) return nullptr;
    const int pos = cache_position(site, line_key);
    if (pos >= g_cache.count || compare_key(site, line_key, g_cache.entries[pos]) != 0) {
        return nullptr;
    }
    PyCodeObject *code = g_cache.entries[pos].code;
    Py_INCREF(code);
    return code;
}

// Stores `code` under the key, taking a reference of the cache's own.  A cache
// that cannot be allocated or grown costs only the caching.
void cache_insert(int site, int line_key, PyCodeObject *code) {
    if (line_key == 0) return;
    if (!g_cache.entries) {
        auto *entries = static_cast<CacheEntry *>(PyMem_Malloc(kCacheGrowth * sizeof(CacheEntry)));
        if (!entries) return;
        Py_INCREF(code);
        entries[0] = CacheEntry{site, line_key, code};
        g_cache = CodeCache{1, kCacheGrowth, entries};
        return;
    }
    const int pos = cache_position(site, line_key);
    if (pos < g_cache.count && compare_key(site, line_key, g_cache.entries[pos]) == 0) {
        PyCodeObject *old = g_cache.entries[pos].code;
        Py_INCREF(code);
        g_cache.entries[pos].code = code;
        Py_DECREF(old);
        return;
    }
    if (g_cache.count == g_cache.capacity) {
        const int capacity = g_cache.capacity + kCacheGrowth;
        auto *entries = static_cast<CacheEntry *>(
            PyMem_Realloc(g_cache.entries, static_cast<size_t>(capacity) * sizeof(CacheEntry)));
        if (!entries) return;
        g_cache.entries = entries;
        g_cache.capacity = capacity;
    }
    for (int i = g_cache.count; i > pos; i--) g_cache.entries[i] = g_cache.entries[i - 1];
    Py_INCREF(code);
    g_cache.entries[pos] = CacheEntry{site, line_key, code};
    g_cache.count++;
}

// Whether entries show implementation lines: the cline_in_traceback attribute
// of the runtime-support module, created as False the first time it is
// consulted while absent.  Leaves the pending exception exactly as it was.
bool implementation_lines_shown() {
    compat::SavedError saved = compat::save_error();
    PyObject *runtime = g_state.runtime;
    PyObject *value = nullptr;
    bool shown = false;

    PyObject *dict = PyModule_Check(runtime) ? PyModule_GetDict(runtime) : nullptr;
    if (dict) {
        value = PyDict_GetItem(dict, g_ids.cline_in_traceback);
        Py_XINCREF(value);
    } else {
        getattrofunc getattro = Py_TYPE(runtime)->tp_getattro;
        value = getattro ? getattro(runtime, g_ids.cline_in_traceback)
                         : PyObject_GetAttr(runtime, g_ids.cline_in_traceback);
        if (!value) PyErr_Clear();
    }
    if (value) {
        shown = PyObject_Not(value) == 0;
        Py_DECREF(value);
    } else {
        (void)PyObject_SetAttr(runtime, g_ids.cline_in_traceback, Py_False);
    }
    PyErr_Clear();
    compat::restore_error(saved);
    return shown;
}

// A code object that names the function and the source line, and nothing
// else; its name carries the implementation line when that is shown.
PyCodeObject *make_code(const FunctionSite &site, int impl_line, int source_line,
                        const char *source_file) {
    PyObject *filename = nullptr;
    PyObject *name = nullptr;
    PyCodeObject *code = nullptr;

    filename = PyUnicode_FromString(source_file);
    if (!filename) goto done;
    name = impl_line ? PyUnicode_FromFormat("%s (%s:%d)", site.name, site.impl_file, impl_line)
                     : PyUnicode_FromString(site.name);
    if (!name) goto done;
    code = compat::new_code(filename, name, source_line, g_state.empty_bytes,
                            g_state.empty_tuple);
done:
    Py_XDECREF(filename);
    Py_XDECREF(name);
    return code;
}

}  // namespace

void add_traceback(const FunctionSite &site, int impl_line, int source_line,
                   const char *source_file) {
    PyCodeObject *code = nullptr;
    PyFrameObject *frame = nullptr;

    if (impl_line && !implementation_lines_shown()) impl_line = 0;
    const int line_key = impl_line ? -impl_line : source_line;

    code = cache_lookup(site.id, line_key);
    if (!code) {
        code = make_code(site, impl_line, source_line, source_file);
        if (!code) return;
        cache_insert(site.id, line_key, code);
    }
    frame = PyFrame_New(PyThreadState_GET(), code, g_state.module_dict, nullptr);
    if (frame) {
        compat::set_frame_line(frame, source_line);
        PyTraceBack_Here(frame);
    }
    Py_DECREF(code);
    Py_XDECREF(frame);
}

}  // namespace qv
