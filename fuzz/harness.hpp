// Shared by the fuzzing harnesses: the embedded interpreter that answers for
// the general path (fuzz/oracle.py), and the abort that turns a disagreement
// into a crash libFuzzer records with its input.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef KELVRA_FUZZ_DIR
#error "KELVRA_FUZZ_DIR (the directory of oracle.py) must be defined"
#endif

namespace harness {

inline PyObject *oracle = nullptr;  // the oracle module, for the whole run

// A disagreement (or a broken harness): report it and abort, so that libFuzzer
// writes the input out as a crash.
[[noreturn]] inline void fail(const char *format, ...) {
    std::fprintf(stderr, "\n==== fuzz harness: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

// Leaks.  The interpreter allocates through malloc here (not from its own
// arenas, which LeakSanitizer does not scan): everything it keeps for the
// process stays reachable from its state, so LeakSanitizer's check at exit
// reports nothing of it (no suppressions needed), while an object our code
// leaks is an unreachable block, reported with the stack that made it.  All
// but one kind: a list or dict the collector tracks stays linked into its
// lists, out of LeakSanitizer's sight.  For those, young_objects() is
// compared around our calls, with automatic collection off (the harness
// collects between inputs, outside the windows measured).
inline PyObject *gc_get_objects = nullptr;
inline PyObject *generation0 = nullptr;

// How many objects the collector tracks that are younger than its last collection.
inline Py_ssize_t young_objects() {
    PyObject *objects = PyObject_CallOneArg(gc_get_objects, generation0);
    if (!objects) fail("gc.get_objects");
    const Py_ssize_t n = PyList_GET_SIZE(objects);
    Py_DECREF(objects);
    return n;
}

inline PyObject *gc_collect = nullptr;

// The youngest generation collected often (so that counting it stays cheap),
// all of them now and then.
inline void collect_now_and_then() {
    static unsigned inputs = 0;
    if (++inputs % 8192 == 0) {
        PyGC_Collect();
    } else if (inputs % 32 == 0) {
        PyObject *done = PyObject_CallOneArg(gc_collect, generation0);
        if (!done) fail("gc.collect(0)");
        Py_DECREF(done);
    }
}

// Start the interpreter and import the oracle.
inline void start() {
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&pre))) fail("cannot pre-initialise the interpreter");
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.site_import = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) fail("cannot start the interpreter: %s", status.err_msg ? status.err_msg : "?");
    PyObject *path = PySys_GetObject("path");  // borrowed
    PyObject *dir = PyUnicode_FromString(KELVRA_FUZZ_DIR);
    if (!path || !dir || PyList_Insert(path, 0, dir) < 0) fail("cannot extend sys.path");
    Py_DECREF(dir);
    oracle = PyImport_ImportModule("oracle");
    if (!oracle) fail("cannot import the oracle from %s", KELVRA_FUZZ_DIR);
    PyObject *gc = PyImport_ImportModule("gc");
    if (!gc) fail("import gc");
    gc_get_objects = PyObject_GetAttrString(gc, "get_objects");
    generation0 = PyLong_FromLong(0);
    gc_collect = PyObject_GetAttrString(gc, "collect");
    if (!gc_get_objects || !generation0 || !gc_collect) fail("gc functions");
    Py_DECREF(gc);
    PyGC_Disable();
}

// oracle.<name>(args...): a new reference; the oracle never raises, so an
// exception here is a broken harness.
template <class... Args>
PyObject *ask(const char *name, Args... args) {
    PyObject *result = PyObject_CallMethod(oracle, name, ("(" + std::string(sizeof...(Args), 'O') + ")").c_str(), args...);
    if (!result) fail("oracle.%s raised", name);
    return result;
}

inline bool truth(PyObject *owned) {
    const int t = PyObject_IsTrue(owned);
    Py_DECREF(owned);
    if (t < 0) fail("truth value");
    return t != 0;
}

inline PyObject *bytes(const char *data, size_t size) {
    PyObject *b = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
    if (!b) fail("bytes");
    return b;
}

// oracle.load(data) as (ok, value): a new reference to the parsed value when
// the general path reads the bytes, null when it raises.
inline PyObject *load(const char *data, size_t size) {
    PyObject *b = bytes(data, size);
    PyObject *answer = ask("load", b);
    Py_DECREF(b);
    PyObject *value = nullptr;
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(answer, 0), "ok") == 0)
        value = Py_NewRef(PyTuple_GET_ITEM(answer, 1));
    Py_DECREF(answer);
    return value;
}

// The general path's error on the bytes, for a report.
inline std::string load_error(const char *data, size_t size) {
    PyObject *b = bytes(data, size);
    PyObject *answer = ask("load", b);
    Py_DECREF(b);
    std::string text = "(read)";
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(answer, 0), "raise") == 0) {
        const char *s = PyUnicode_AsUTF8(PyTuple_GET_ITEM(answer, 1));
        text = s ? s : "?";
    }
    Py_DECREF(answer);
    return text;
}

inline bool same(PyObject *a, PyObject *b) { return truth(ask("same", a, b)); }

inline std::string repr(PyObject *o) {
    PyObject *r = PyObject_Repr(o);
    if (!r) {
        PyErr_Clear();
        return "?";
    }
    const char *s = PyUnicode_AsUTF8(r);
    std::string text = s ? std::string(s).substr(0, 400) : "?";
    if (!s) PyErr_Clear();
    Py_DECREF(r);
    return text;
}

}  // namespace harness
