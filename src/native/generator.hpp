// The core of native generators and coroutines, shared by both modules:
// stepping, send, throw, close, finalisation, am_send and the running-state
// bookkeeping, following the interpreter's own (Objects/genobject.c:
// gen_send_ex2, gen_send_ex, gen_iternext, _gen_throw, gen_close,
// _PyGen_Finalize).  A concrete type supplies only its body's steps:
//
//     struct G {
//         PyObject_HEAD
//         kn::GenState state;                  // managed by the core
//         ...
//         static constexpr bool coroutine;     // messages and finalisation
//         // Run the body from `from` (Created, or Suspended at its one
//         // suspension point) with the value sent in (`arg`, null from
//         // __next__), or with the error that is set raised there (`thrown`).
//         // Returns the value yielded (suspended) or returned; errors leaving
//         // the body are thrown as PyErrorSet.
//         static kn::Step resume(G *, kn::GenState from, PyObject *arg, bool thrown);
//         // The iterator the body is delegating to while suspended (await or
//         // yield from), borrowed, or null.
//         static PyObject *delegate(G *);
//         // Drop the body's references once it has finished.
//         static void clear_frame(G *);
//         // A coroutine dropped before it ever ran (the never-awaited warning).
//         static void never_started(G *);
//     };
#pragma once

#include "ref.hpp"
#include "throw.hpp"

#include <atomic>
#include <utility>

namespace kn {

enum class GenState : unsigned char {
    Created,    // not started
    Running,    // executing (also while a throw or close is handed to the delegate)
    Suspended,  // at its suspension point
    Done,       // returned, raised or closed
};

// The state is read and changed atomically: a thread runs the body only after
// it changed the state from Created or Suspended to Running itself (compare
// and swap), so that two threads stepping one generator at once never both
// run it (the second gets "already executing", as from the interpreter's),
// and the fields of the body are touched only by the thread that runs it.

// How one run of a body ended when it did not raise.
struct Step {
    bool suspended;
    Ref value;
};

template <class G>
struct Generator {
    static constexpr const char *kind = G::coroutine ? "coroutine" : "generator";

    static GenState state(G *g) noexcept { return std::atomic_ref<GenState>(g->state).load(std::memory_order_acquire); }
    static void set_state(G *g, GenState to) noexcept {
        std::atomic_ref<GenState>(g->state).store(to, std::memory_order_release);
    }
    // From `from` to `to`, unless another thread changed it first: then
    // false, with the state it found in `from`.
    static bool change_state(G *g, GenState &from, GenState to) noexcept {
        return std::atomic_ref<GenState>(g->state).compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                                                           std::memory_order_acquire);
    }

    // A StopIteration leaving the body becomes RuntimeError (PEP 479).
    static void replace_stop_iteration() {
        PyObject *stop = PyErr_GetRaisedException();
        Ref message = Ref::steal(PyUnicode_FromFormat("%s raised StopIteration", kind));
        PyObject *error = message ? PyObject_CallOneArg(PyExc_RuntimeError, message.get()) : nullptr;
        if (!error) {
            Py_DECREF(stop);
            return;
        }
        PyException_SetCause(error, Py_NewRef(stop));
        PyException_SetContext(error, stop);
        PyErr_SetRaisedException(error);
    }

    // One step (gen_send_ex2).  `arg` null: from __next__; `thrown`: the
    // error that is set is raised at the suspension point; `closing`: from
    // close(), which stays silent on a finished coroutine.
    static PySendResult step(G *g, PyObject *arg, bool thrown, bool closing, PyObject **presult) {
        *presult = nullptr;
        GenState from = state(g);
        for (;;) {
            if (from == GenState::Created && arg && arg != Py_None) {
                PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
                return PYGEN_ERROR;
            }
            if (from == GenState::Running) {
                PyErr_Format(PyExc_ValueError, "%s already executing", kind);
                return PYGEN_ERROR;
            }
            if (from == GenState::Done) {
                if (G::coroutine && !closing) {
                    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
                } else if (arg && !thrown) {
                    // An exhausted generator: send() returns, as if it returned None.
                    *presult = Py_NewRef(Py_None);
                    return PYGEN_RETURN;
                }
                return PYGEN_ERROR;
            }
            if (change_state(g, from, GenState::Running)) break;
        }
        bool suspended = false;
        PyObject *value = guard([&]() -> Ref {
            Step out = G::resume(g, from, arg, thrown);
            suspended = out.suspended;
            return std::move(out.value);
        });
        if (value && suspended) {
            set_state(g, GenState::Suspended);
            *presult = value;
            return PYGEN_NEXT;
        }
        PyObject *error = value ? nullptr : PyErr_GetRaisedException();
        set_state(g, GenState::Done);  // no other thread touches the body's fields from here on
        G::clear_frame(g);
        if (value) {
            *presult = value;
            return PYGEN_RETURN;
        }
        PyErr_SetRaisedException(error);
        // An exception thrown into a body that never started leaves unchanged.
        if (!(from == GenState::Created && thrown) && PyErr_ExceptionMatches(PyExc_StopIteration))
            replace_stop_iteration();
        return PYGEN_ERROR;
    }

    static void set_stop_iteration(PyObject *value) {
        if (value == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
            return;
        }
        // An instance, so that a tuple result is not taken for constructor arguments.
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (!stop) return;
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }

    // gen_send_ex: a return becomes StopIteration.
    static PyObject *send_ex(G *g, PyObject *arg, bool thrown, bool closing) {
        PyObject *result;
        if (step(g, arg, thrown, closing, &result) == PYGEN_RETURN) {
            set_stop_iteration(result);
            Py_CLEAR(result);
        }
        return result;
    }

    // gen_iternext: a return of None ends the iteration without an exception.
    static PyObject *iternext(G *g) {
        PyObject *result;
        if (step(g, nullptr, false, false, &result) == PYGEN_RETURN) {
            if (result != Py_None) set_stop_iteration(result);
            Py_CLEAR(result);
        }
        return result;
    }

    static PyObject *send(G *g, PyObject *arg) { return send_ex(g, arg, false, false); }

    static PySendResult am_send(G *g, PyObject *arg, PyObject **presult) {
        return step(g, arg, false, false, presult);
    }

    // close() of the delegate (gen_close_iter); -1 with its error set when
    // that close failed.
    static int close_delegate(PyObject *yf) {
        PyObject *close = nullptr;
        if (PyObject_GetOptionalAttr(yf, KN_ID("close"), &close) < 0) PyErr_WriteUnraisable(yf);
        if (!close) return 0;
        PyObject *r = PyObject_CallNoArgs(close);
        Py_DECREF(close);
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }

    // Raise the exception at the suspension point (throw_here).
    static PyObject *throw_here(G *g, PyObject *typ, PyObject *val, PyObject *tb) {
        PyObject *exc = exception_to_throw(typ, val, tb);
        if (!exc) return nullptr;
        PyErr_SetRaisedException(exc);
        return send_ex(g, Py_None, true, false);
    }

    // Hand the throw to the delegate's own throw().  An interpreter generator
    // or coroutine gets the exception the arguments stand for, as the
    // interpreter passes it down without a second deprecation warning.
    static PyObject *throw_into_delegate(PyObject *yf, PyObject *throw_method, PyObject *typ, PyObject *val,
                                         PyObject *tb) {
        if (!throw_method) {
            PyObject *exc = val || tb ? exception_to_throw(typ, val, tb) : Py_NewRef(typ);
            if (!exc) return nullptr;
            PyObject *r = PyObject_CallMethodOneArg(yf, KN_ID("throw"), exc);
            Py_DECREF(exc);
            return r;
        }
        PyObject *argv[] = {typ, val, tb};
        const size_t n = !val ? 1 : !tb ? 2 : 3;
        return PyObject_Vectorcall(throw_method, argv, n, nullptr);
    }

    // The delegate of a suspended generator, which this thread then runs
    // (Running) until it sets the state back; null (state unchanged) when it
    // is not suspended on one.
    static Ref claim_delegate(G *g) {
        GenState from = GenState::Suspended;
        if (!change_state(g, from, GenState::Running)) return Ref();
        Ref yf = Ref::borrow(G::delegate(g));
        if (!yf) set_state(g, GenState::Suspended);
        return yf;
    }

    // _gen_throw
    static PyObject *throw_impl(G *g, PyObject *typ, PyObject *val, PyObject *tb) {
        Ref yf = claim_delegate(g);
        if (!yf) return throw_here(g, typ, val, tb);
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // Close the delegate first, then raise GeneratorExit (or the
            // delegate's error from closing) at the suspension point.
            const int err = close_delegate(yf.get());
            set_state(g, GenState::Suspended);
            if (err < 0) return send_ex(g, Py_None, true, false);
            return throw_here(g, typ, val, tb);
        }
        PyObject *ret;
        if (PyGen_CheckExact(yf.get()) || PyCoro_CheckExact(yf.get())) {
            ret = throw_into_delegate(yf.get(), nullptr, typ, val, tb);
            set_state(g, GenState::Suspended);
        } else {
            PyObject *method = nullptr;
            const int found = PyObject_GetOptionalAttr(yf.get(), KN_ID("throw"), &method);
            if (found <= 0) {
                set_state(g, GenState::Suspended);
                if (found < 0) return nullptr;
                return throw_here(g, typ, val, tb);
            }
            ret = throw_into_delegate(yf.get(), method, typ, val, tb);
            set_state(g, GenState::Suspended);
            Py_DECREF(method);
        }
        // The delegate yielded again: stay suspended on it.  Otherwise its
        // error (or StopIteration with its value) arrives at the suspension point.
        if (!ret) ret = send_ex(g, Py_None, true, false);
        return ret;
    }

    // throw(value) / throw(type[, value[, traceback]])
    static PyObject *throw_(G *g, PyObject *const *args, Py_ssize_t nargs) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
            return nullptr;
        }
        if (nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
            return nullptr;
        }
        if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                      "the (type, exc, tb) signature of throw() is deprecated, "
                                      "use the single-arg signature instead.",
                                      1) < 0)
            return nullptr;
        return throw_impl(g, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    }

    // gen_close
    static PyObject *close(G *g) {
        GenState from = state(g);
        while (from == GenState::Created) {
            if (change_state(g, from, GenState::Done)) {
                G::clear_frame(g);
                Py_RETURN_NONE;
            }
        }
        if (from == GenState::Done) Py_RETURN_NONE;
        int err = 0;
        if (Ref yf = claim_delegate(g)) {
            err = close_delegate(yf.get());
            set_state(g, GenState::Suspended);
        }
        if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
        PyObject *result;
        const PySendResult r = step(g, Py_None, true, true, &result);
        if (r == PYGEN_NEXT) {
            Py_DECREF(result);
            PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind);
            return nullptr;
        }
        if (r == PYGEN_RETURN) return result;  // the value it returned while closing
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }

    // _PyGen_Finalize: a coroutine dropped before it ran warns; one dropped
    // while suspended is closed.  Errors here have no caller and are reported
    // as unraisable; the error being raised meanwhile is kept.
    static void finalize(G *g) {
        const GenState now = state(g);
        if (now == GenState::Done || now == GenState::Running) return;
        PyObject *saved = PyErr_GetRaisedException();
        if (G::coroutine && now == GenState::Created) {
            G::never_started(g);
        } else {
            PyObject *r = close(g);
            if (r) Py_DECREF(r);
            else if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(g));
        }
        PyErr_SetRaisedException(saved);
    }

    static bool running(G *g) { return state(g) == GenState::Running; }
    static bool suspended(G *g) { return state(g) == GenState::Suspended; }

    // gi_state / cr_state: the state as inspect names it (the very constants
    // inspect.getgeneratorstate() and getcoroutinestate() return, which from
    // 3.15 on read it), a new reference.
    static PyObject *state_name(G *g) {
        return guard([&]() -> Ref {
            PyObject *name;
            switch (state(g)) {
                case GenState::Created:
                    name = G::coroutine ? KN_ID("CORO_CREATED") : KN_ID("GEN_CREATED");
                    break;
                case GenState::Running:
                    name = G::coroutine ? KN_ID("CORO_RUNNING") : KN_ID("GEN_RUNNING");
                    break;
                case GenState::Suspended:
                    name = G::coroutine ? KN_ID("CORO_SUSPENDED") : KN_ID("GEN_SUSPENDED");
                    break;
                default:
                    name = G::coroutine ? KN_ID("CORO_CLOSED") : KN_ID("GEN_CLOSED");
                    break;
            }
            return Ref::borrow(name);
        });
    }
};

}  // namespace kn
