// Owned references and the error idiom shared by both extension modules.
//
// Every C API result goes through `require(...)` / `check(...)`: a failure
// throws `PyErrorSet`, which means "a Python exception is set", and every
// entry point that the interpreter calls catches it through `guard(...)`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <new>
#include <utility>

namespace kn {

// Thrown when a Python exception has been set and must reach the caller.
struct PyErrorSet {};

// An owned (strong) reference; the only way this code holds objects.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject *p) noexcept { Py_XINCREF(p); return steal(p); }

    Ref(const Ref &o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept { PyObject *p = p_; p_ = nullptr; return p; }
    PyObject *new_ref() const noexcept { return Py_XNewRef(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    PyObject *p_ = nullptr;
};

[[noreturn]] inline void fail() { throw PyErrorSet{}; }

// A new reference from the C API, or throw when it signalled an error.
inline Ref require(PyObject *p) {
    if (!p) fail();
    return Ref::steal(p);
}

// An int status from the C API (-1 means an exception is set).
inline int check(int rc) {
    if (rc < 0) fail();
    return rc;
}

[[noreturn]] inline void raise(PyObject *type, const char *msg) {
    PyErr_SetString(type, msg);
    fail();
}

template <class... A>
[[noreturn]] void raise_format(PyObject *type, const char *fmt, A... a) {
    PyErr_Format(type, fmt, a...);
    fail();
}

// Run `f` (returning a Ref or PyObject*) for the interpreter: C++ failures
// become a set Python exception and NULL.
template <class F>
PyObject *guard(F &&f) noexcept {
    try {
        if constexpr (std::is_same_v<decltype(f()), Ref>) {
            return f().release();
        } else {
            return f();
        }
    } catch (const PyErrorSet &) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return nullptr;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return nullptr;
    }
}

// The same for entry points that report with an int (0 ok, -1 error).
template <class F>
int guard_int(F &&f) noexcept {
    try {
        return f();
    } catch (const PyErrorSet &) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return -1;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return -1;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return -1;
    }
}

namespace detail {
template <std::size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
};

inline PyObject *intern_or_throw(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) fail();
    return p;  // kept for the life of the process
}

// The first object published in `slot` (made by `make` when there is none
// yet), kept for the life of the process.  No lock is held while `make`
// runs Python's allocator: threads that meet an empty slot at once each make
// one, and all but the first let theirs go.  (A function-local static would
// hold its initialisation guard across the call, which another attached
// thread could wait on while the interpreter waits for it.)
template <class Make>
PyObject *published(std::atomic<PyObject *> &slot, Make &&make) {
    PyObject *p = slot.load(std::memory_order_acquire);
    if (p) return p;
    PyObject *made = make();
    if (slot.compare_exchange_strong(p, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    Py_DECREF(made);
    return p;
}

template <Lit L>
PyObject *interned() {
    static std::atomic<PyObject *> p{nullptr};
    return published(p, [] { return intern_or_throw(L.s); });
}
}  // namespace detail

// A process-lifetime interned text for a literal: KN_ID("get").
#define KN_ID(literal) (::kn::detail::interned<::kn::detail::Lit{literal}>())

// Small call helpers (all borrowed arguments, new-reference results).
inline Ref attr(PyObject *o, PyObject *name) { return require(PyObject_GetAttr(o, name)); }

inline Ref call0(PyObject *callable) { return require(PyObject_CallNoArgs(callable)); }
inline Ref call1(PyObject *callable, PyObject *a) { return require(PyObject_CallOneArg(callable, a)); }

template <class... A>
Ref call(PyObject *callable, A... args) {
    PyObject *argv[] = {nullptr, args...};
    return require(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... A>
Ref method(PyObject *self, PyObject *name, A... args) {
    PyObject *argv[] = {self, args...};
    return require(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Call with keyword arguments: `positional` then `kwvalues`, whose names are
// the tuple `kwnames` (built once by the caller).
inline Ref call_kw(PyObject *callable, std::initializer_list<PyObject *> positional,
                   std::initializer_list<PyObject *> kwvalues, PyObject *kwnames) {
    PyObject *argv[16];
    std::size_t n = 1;
    for (PyObject *a : positional) argv[n++] = a;
    for (PyObject *a : kwvalues) argv[n++] = a;
    return require(PyObject_Vectorcall(callable, argv + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames));
}

inline Ref method_kw(PyObject *self, PyObject *name, std::initializer_list<PyObject *> positional,
                     std::initializer_list<PyObject *> kwvalues, PyObject *kwnames) {
    PyObject *argv[16];
    std::size_t n = 0;
    argv[n++] = self;
    for (PyObject *a : positional) argv[n++] = a;
    for (PyObject *a : kwvalues) argv[n++] = a;
    return require(PyObject_VectorcallMethod(name, argv, (1 + positional.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwnames));
}

// A tuple of interned names, built once per call site: KN_NAMES("a", "b").
inline PyObject *names_tuple(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) fail();
    Py_ssize_t i = 0;
    for (const char *n : names) {
        PyObject *s = PyUnicode_InternFromString(n);
        if (!s) {
            Py_DECREF(t);
            fail();
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;  // kept for the life of the process
}
#define KN_NAMES(...)                                                                                   \
    ([]() -> PyObject * {                                                                               \
        static std::atomic<PyObject *> t{nullptr};                                                      \
        return ::kn::detail::published(t, [] { return ::kn::names_tuple({__VA_ARGS__}); });             \
    }())

inline bool truthy(PyObject *o) { return check(PyObject_IsTrue(o)) != 0; }

inline Ref text(const char *utf8) { return require(PyUnicode_FromString(utf8)); }

}  // namespace kn
