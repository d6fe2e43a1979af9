// The `with` statement as the interpreter runs it, shared by both modules.
//
//     with mgr:            enter = type(mgr).__enter__, exit = type(mgr).__exit__
//         body             (both looked up on the type and bound, before entering;
//                          from 3.14 on __exit__ first, as the interpreter does)
//
// Leaving normally calls exit(None, None, None) once; whatever it raises
// propagates as is.  Leaving with an error calls exit(type, exc, tb) once,
// while that error is the one being handled (so that an error __exit__
// raises gets it as __context__ exactly as in an except clause, and an
// __exit__ that re-raises it changes nothing); a true result suppresses it.
//
// The statement comes in halves (enter, then one of the exits) so that a
// native generator can stay suspended inside it.
#pragma once

#include "ref.hpp"

#include <atomic>
#include <new>
#include <type_traits>

namespace kn {

// `exc` is the exception being handled (sys.exception()) for the lifetime of
// the scope, as inside an except clause or a finally clause left by an error;
// null leaves it as it is.
class Handling {
public:
    explicit Handling(PyObject *exc) noexcept {
        if (!exc) return;
        active_ = true;
        previous_ = PyErr_GetHandledException();
        PyErr_SetHandledException(exc);
    }
    ~Handling() {
        if (!active_) return;
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    bool active_ = false;
    PyObject *previous_ = nullptr;
};

// The MRO tuple of `type` (a new reference), or null (nothing raised) when it
// has none yet.  With the GIL, the field itself.  Without it, another thread
// may assign __bases__ meanwhile, which replaces the tuple and lets the old
// one go: the tuple is taken as type.__mro__ gives it, by the getter of
// `type`'s own descriptor (never a metaclass's), under the interpreter's type
// lock.
inline Ref type_mro(PyTypeObject *type) {
#ifdef Py_GIL_DISABLED
    static std::atomic<PyObject *> descriptor{nullptr};
    PyObject *d = detail::published(descriptor, [] {
        PyObject *found = nullptr;
        Ref ns = require(PyType_GetDict(&PyType_Type));
        if (check(PyDict_GetItemRef(ns.get(), KN_ID("__mro__"), &found)) == 0 || !Py_TYPE(found)->tp_descr_get) {
            Py_XDECREF(found);
            raise(PyExc_SystemError, "type.__mro__ is not a descriptor");
        }
        return found;
    });
    Ref mro = require(Py_TYPE(d)->tp_descr_get(d, reinterpret_cast<PyObject *>(type),
                                               reinterpret_cast<PyObject *>(Py_TYPE(type))));
    if (!PyTuple_Check(mro.get())) return Ref();
    return mro;
#else
    return Ref::borrow(type->tp_mro);
#endif
}

// The attribute `name` of `type` as the interpreter's special-method lookup
// finds it: in the namespace of the first class of the MRO that has it; null
// (nothing raised) when none has.  Read through the public API, each
// reference owned while it is used.
inline Ref type_lookup(PyTypeObject *type, PyObject *name) {
    Ref mro = type_mro(type);
    if (!mro) return Ref();
    const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i))));
        if (!ns) {
            if (PyErr_Occurred()) fail();
            continue;
        }
        PyObject *found = nullptr;
        if (check(PyDict_GetItemRef(ns.get(), name, &found))) return Ref::steal(found);
    }
    return Ref();
}

class With {
public:
    // Look both methods up (special-method lookup: on the type, bound to
    // `mgr`) and call __enter__; its result is handed back through `value`.
    static With enter(PyObject *mgr, Ref *value = nullptr) {
#if PY_VERSION_HEX >= 0x030E0000
        // From 3.14 on the interpreter looks __exit__ up (and binds it) first,
        // names the missing method either way, and the type by its fully
        // qualified name.
        Ref exit = special(mgr, KN_ID("__exit__"));
        if (!exit)
            raise_format(PyExc_TypeError,
                         "'%T' object does not support the context manager protocol (missed __exit__ method)", mgr);
        Ref enter = special(mgr, KN_ID("__enter__"));
        if (!enter)
            raise_format(PyExc_TypeError,
                         "'%T' object does not support the context manager protocol (missed __enter__ method)", mgr);
#else
        PyTypeObject *tp = Py_TYPE(mgr);
        Ref enter = special(mgr, KN_ID("__enter__"));
        if (!enter)
            raise_format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         tp->tp_name);
        Ref exit = special(mgr, KN_ID("__exit__"));
        if (!exit)
            raise_format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         tp->tp_name);
#endif
        Ref entered = call0(enter.get());
        if (value) *value = std::move(entered);
        return With(std::move(exit));
    }

    // Resume a statement entered earlier, from its bound __exit__.
    static With resume(Ref exit) { return With(std::move(exit)); }

    // The bound __exit__, for keeping the statement open across a suspension.
    Ref release_exit() { return std::move(exit_); }

    // Leave normally.
    void exit() {
        Ref exit = std::move(exit_);
        call(exit.get(), Py_None, Py_None, Py_None);
    }

    // Leave with the error that is set.  Returns true when __exit__
    // suppressed it (nothing is set then); otherwise throws with the error to
    // raise set: the same one, or the one __exit__ raised.
    bool exit_with_error() {
        if (!PyErr_Occurred()) fail();
        Ref exit = std::move(exit_);
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
        int truth;
        {
            Handling handling(exc.get());
            PyObject *argv[] = {nullptr, reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get(),
                                tb ? tb.get() : Py_None};
            Ref result = Ref::steal(PyObject_Vectorcall(exit.get(), argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            truth = result ? PyObject_IsTrue(result.get()) : -1;
        }
        if (truth < 0) fail();
        if (truth) return true;
        PyErr_SetRaisedException(exc.release());
        fail();
    }

private:
    explicit With(Ref exit) : exit_(std::move(exit)) {}

    // The interpreter's special-method lookup: on the type (the namespace of
    // the first class of its MRO that has the name), then bound; null
    // (nothing raised) when the type has no such attribute.  Read through the
    // public API, each reference owned while it is used.
    static Ref special(PyObject *obj, PyObject *name) {
        Ref attr = type_lookup(Py_TYPE(obj), name);
        if (!attr) return attr;
        descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get;
        if (!get) return attr;
        return require(get(attr.get(), obj, reinterpret_cast<PyObject *>(Py_TYPE(obj))));
    }

    Ref exit_;
};

// `with mgr: body()`.  The body's result is returned; a suppressed error
// leaves the statement without one (a default-constructed result).
template <class Body>
auto with_statement(PyObject *mgr, Body &&body) -> decltype(body()) {
    using Result = decltype(body());
    With with = With::enter(mgr);
    auto left_with_error = [&]() -> bool {
        try {
            throw;
        } catch (const PyErrorSet &) {
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        }
        return with.exit_with_error();
    };
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            if (left_with_error()) return;
        }
        with.exit();
    } else {
        Result result{};
        try {
            result = body();
        } catch (...) {
            if (left_with_error()) return Result{};
        }
        with.exit();
        return result;
    }
}

}  // namespace kn
