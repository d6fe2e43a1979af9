// SellerSpriteCaptchaDetector.detect and the native coroutine it returns.
//
// The coroutine runs this body:
//
//     selectors = self.DEFAULT_SELECTORS
//     for selector in selectors:
//         try:
//             handle = await page.query_selector(selector)
//         except Exception:
//             handle = None
//         if handle is not None:
//             return True
//     return False
//
// as a small state machine whose only suspension point is the await of the
// current probe.  Stepping, throwing in and closing follow the interpreter's
// own coroutines (Objects/genobject.c): values the probe yields pass up
// unchanged, sends go down to it, throw() is handed to the probe's throw(), and
// whatever comes back to the await point is handled as the except clause says.
#include "captcha.hpp"
#include "throw.hpp"

#include <cstddef>
#include <utility>

namespace captcha {

namespace {

enum class State : unsigned char {
    Created,    // not started
    Running,    // executing (also while a throw or close is handed to the probe)
    Suspended,  // waiting on `awaiting`
    Done,       // returned, raised or closed
};

struct Coroutine {
    PyObject_HEAD
    PyObject *detector;   // `self` of the call
    PyObject *page;
    PyObject *selectors;  // iterator over the selectors, once started
    PyObject *awaiting;   // the probe's iterator while suspended on it
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    State state;
};

// What `__await__` returns: an iterator that steps the coroutine.
struct Wrapper {
    PyObject_HEAD
    PyObject *coroutine;
};

// Attribute names, interned when the types are readied so that the protocol
// functions below cannot fail on them.
struct Names {
    PyObject *default_selectors;
    PyObject *query_selector;
    PyObject *cr_await;
    PyObject *throw_;
    PyObject *close;
    PyObject *code;
};
Names g_names;

PyObject *g_detect = nullptr;  // the detect function of this process (strong)

PyTypeObject *coroutine_type();
PyTypeObject *wrapper_type();

Coroutine *as_coroutine(PyObject *o) { return reinterpret_cast<Coroutine *>(o); }

// ---- the body ----------------------------------------------------------------

// How one run of the body ended when it did not raise: suspended on the probe
// (with the value the probe yielded) or finished (with the result).
struct Outcome {
    bool suspended;
    Ref value;
};

// The except clause: an Exception means "not found" and is dropped; any other
// BaseException (cancellation, KeyboardInterrupt, GeneratorExit, ...) leaves
// the body.
void absorb_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kn::fail();
    PyErr_Clear();
}

// The await's value, or None once the except clause has absorbed its error:
// `result` is the value, or null with the error set.
Ref handle_or_none(Ref result) {
    if (result) return result;
    absorb_exception();
    return Ref::borrow(Py_None);
}

bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(o));
    const bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

// The iterator that `await o` steps, by the interpreter's rules.
Ref awaitable_iter(PyObject *o) {
    Ref it;
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) {
        it = Ref::borrow(o);
    } else {
        PyTypeObject *tp = Py_TYPE(o);
        unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
        if (!getter) kn::raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        it = kn::require(getter(o));
        if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get()))
            kn::raise(PyExc_TypeError, "__await__() returned a coroutine");
        if (!PyIter_Check(it.get()))
            kn::raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                             Py_TYPE(it.get())->tp_name);
    }
    if (PyCoro_CheckExact(it.get())) {
        Ref inner = kn::attr(it.get(), g_names.cr_await);
        if (inner.get() != Py_None) kn::raise(PyExc_RuntimeError, "coroutine is being awaited already");
    }
    return it;
}

// `page.query_selector(selector)` and the iterator its await steps; null when
// the except clause absorbed a failure on the way.
Ref open_probe(PyObject *page, PyObject *selector) {
    try {
        PyObject *argv[] = {page, selector};
        Ref awaitable = kn::require(
            PyObject_VectorcallMethod(g_names.query_selector, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        return awaitable_iter(awaitable.get());
    } catch (const kn::PyErrorSet &) {
        absorb_exception();
        return Ref();
    }
}

// Run the body from where it stands (`from`): the start, or the await of the
// current probe.  `arg` is the value sent in (null from __next__); `thrown`
// means an exception is set and is raised at that point.  Errors leaving the
// body are thrown as PyErrorSet.
Outcome run(Coroutine *c, State from, PyObject *arg, bool thrown) {
    if (from == State::Created) {
        if (thrown) kn::fail();  // raised before the first statement
        Ref selectors = kn::attr(c->detector, g_names.default_selectors);
        c->selectors = kn::require(PyObject_GetIter(selectors.get())).release();
    } else {
        Ref handle;
        if (thrown) {
            // An exception at the await point ends the await; a StopIteration
            // there carries the await's value.
            Py_CLEAR(c->awaiting);
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                Ref stop = Ref::steal(PyErr_GetRaisedException());
                handle = Ref::borrow(reinterpret_cast<PyStopIterationObject *>(stop.get())->value);
                if (!handle) handle = Ref::borrow(Py_None);
            } else {
                handle = handle_or_none(Ref());
            }
        } else {
            Ref probe = Ref::borrow(c->awaiting);
            PyObject *result = nullptr;
            const PySendResult r = PyIter_Send(probe.get(), arg ? arg : Py_None, &result);
            if (r == PYGEN_NEXT) return {true, Ref::steal(result)};
            Py_CLEAR(c->awaiting);
            handle = handle_or_none(Ref::steal(result));
        }
        if (handle.get() != Py_None) return {false, Ref::borrow(Py_True)};
    }
    for (;;) {
        Ref selector = Ref::steal(PyIter_Next(c->selectors));
        if (!selector) {
            if (PyErr_Occurred()) kn::fail();
            return {false, Ref::borrow(Py_False)};
        }
        Ref probe = open_probe(c->page, selector.get());
        if (!probe) continue;
        PyObject *result = nullptr;
        const PySendResult r = PyIter_Send(probe.get(), Py_None, &result);
        if (r == PYGEN_NEXT) {
            c->awaiting = probe.release();
            return {true, Ref::steal(result)};
        }
        probe.reset();
        Ref handle = handle_or_none(Ref::steal(result));
        if (handle.get() != Py_None) return {false, Ref::borrow(Py_True)};
    }
}

// The body's references go once it has finished (the frame is cleared).
void clear_frame(Coroutine *c) {
    Py_CLEAR(c->detector);
    Py_CLEAR(c->page);
    Py_CLEAR(c->selectors);
    Py_CLEAR(c->awaiting);
}

// A StopIteration leaving the body becomes RuntimeError (PEP 479).
void replace_stop_iteration() {
    PyObject *stop = PyErr_GetRaisedException();
    Ref message = Ref::steal(PyUnicode_FromString("coroutine raised StopIteration"));
    PyObject *error = message ? PyObject_CallOneArg(PyExc_RuntimeError, message.get()) : nullptr;
    if (!error) {
        Py_DECREF(stop);
        return;
    }
    PyException_SetCause(error, Py_NewRef(stop));
    PyException_SetContext(error, stop);
    PyErr_SetRaisedException(error);
}

// ---- stepping (genobject.c: gen_send_ex2, gen_send_ex, gen_throw, gen_close) --

// One step.  `arg` null: from __next__; `thrown`: an exception is set and is
// raised at the suspension point; `closing`: from close(), which stays silent
// on a finished coroutine.
PySendResult step(Coroutine *c, PyObject *arg, bool thrown, bool closing, PyObject **presult) {
    *presult = nullptr;
    if (c->state == State::Created && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->state == State::Done) {
        if (!closing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    const State from = c->state;
    c->state = State::Running;
    bool suspended = false;
    PyObject *value = kn::guard([&]() -> Ref {
        Outcome out = run(c, from, arg, thrown);
        suspended = out.suspended;
        return std::move(out.value);
    });
    if (value && suspended) {
        c->state = State::Suspended;
        *presult = value;
        return PYGEN_NEXT;
    }
    c->state = State::Done;
    PyObject *error = value ? nullptr : PyErr_GetRaisedException();
    clear_frame(c);
    if (value) {
        *presult = value;
        return PYGEN_RETURN;
    }
    PyErr_SetRaisedException(error);
    // An exception thrown into a coroutine that never started leaves unchanged.
    if (!(from == State::Created && thrown) && PyErr_ExceptionMatches(PyExc_StopIteration)) replace_stop_iteration();
    return PYGEN_ERROR;
}

void set_stop_iteration(PyObject *value) {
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

PyObject *send_ex(Coroutine *c, PyObject *arg, bool thrown, bool closing) {
    PyObject *result;
    if (step(c, arg, thrown, closing, &result) == PYGEN_RETURN) {
        set_stop_iteration(result);
        Py_CLEAR(result);
    }
    return result;
}

PyObject *iternext(Coroutine *c) {
    PyObject *result;
    if (step(c, nullptr, false, false, &result) == PYGEN_RETURN) {
        if (result != Py_None) set_stop_iteration(result);
        Py_CLEAR(result);
    }
    return result;
}

// close() of the probe being awaited (genobject.c: gen_close_iter); -1 with
// its error set when that close failed.
int close_probe(PyObject *probe) {
    PyObject *close = nullptr;
    if (PyObject_GetOptionalAttr(probe, g_names.close, &close) < 0) PyErr_WriteUnraisable(probe);
    if (!close) return 0;
    PyObject *r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Raise the exception at the suspension point (genobject.c: throw_here).
PyObject *throw_here(Coroutine *c, PyObject *typ, PyObject *val, PyObject *tb) {
    PyObject *exc = kn::exception_to_throw(typ, val, tb);
    if (!exc) return nullptr;
    PyErr_SetRaisedException(exc);
    return send_ex(c, Py_None, true, false);
}

// Hand the throw to the probe's own throw().  An interpreter generator or
// coroutine gets the exception the arguments stand for, as the interpreter
// passes it down without a second deprecation warning.
PyObject *throw_into_probe(PyObject *probe, PyObject *throw_method, PyObject *typ, PyObject *val, PyObject *tb) {
    if (!throw_method) {
        PyObject *exc = val || tb ? kn::exception_to_throw(typ, val, tb) : Py_NewRef(typ);
        if (!exc) return nullptr;
        PyObject *r = PyObject_CallMethodOneArg(probe, g_names.throw_, exc);
        Py_DECREF(exc);
        return r;
    }
    PyObject *argv[] = {typ, val, tb};
    const size_t n = !val ? 1 : !tb ? 2 : 3;
    return PyObject_Vectorcall(throw_method, argv, n, nullptr);
}

PyObject *throw_impl(Coroutine *c, PyObject *typ, PyObject *val, PyObject *tb) {
    if (c->state != State::Suspended) return throw_here(c, typ, val, tb);
    Ref probe = Ref::borrow(c->awaiting);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        // Close the probe first, then raise GeneratorExit (or the probe's
        // error from closing) at the await.
        c->state = State::Running;
        const int err = close_probe(probe.get());
        c->state = State::Suspended;
        if (err < 0) return send_ex(c, Py_None, true, false);
        return throw_here(c, typ, val, tb);
    }
    PyObject *ret;
    if (PyGen_CheckExact(probe.get()) || PyCoro_CheckExact(probe.get())) {
        c->state = State::Running;
        ret = throw_into_probe(probe.get(), nullptr, typ, val, tb);
        c->state = State::Suspended;
    } else {
        PyObject *method = nullptr;
        if (PyObject_GetOptionalAttr(probe.get(), g_names.throw_, &method) < 0) return nullptr;
        if (!method) return throw_here(c, typ, val, tb);
        c->state = State::Running;
        ret = throw_into_probe(probe.get(), method, typ, val, tb);
        c->state = State::Suspended;
        Py_DECREF(method);
    }
    // The probe yielded again: stay suspended on it.  Otherwise its error (or
    // StopIteration with the await's value) arrives at the await point.
    if (!ret) ret = send_ex(c, Py_None, true, false);
    return ret;
}

PyObject *throw_args(Coroutine *c, PyObject *const *args, Py_ssize_t nargs) {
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
    return throw_impl(c, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
}

PyObject *close_impl(Coroutine *c) {
    if (c->state == State::Created) {
        c->state = State::Done;
        clear_frame(c);
        Py_RETURN_NONE;
    }
    if (c->state == State::Done) Py_RETURN_NONE;
    int err = 0;
    if (c->state == State::Suspended) {
        Ref probe = Ref::borrow(c->awaiting);
        c->state = State::Running;
        err = close_probe(probe.get());
        c->state = State::Suspended;
    }
    if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *result;
    const PySendResult r = step(c, Py_None, true, true, &result);
    if (r == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) return result;  // the value it returned while closing
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---- coroutine type ------------------------------------------------------------

PyObject *coro_send(PyObject *self, PyObject *arg) { return send_ex(as_coroutine(self), arg, false, false); }

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return throw_args(as_coroutine(self), args, nargs);
}

PyObject *coro_close(PyObject *self, PyObject *) { return close_impl(as_coroutine(self)); }

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return step(as_coroutine(self), arg, false, false, presult);
}

PyObject *coro_await(PyObject *self) {
    Wrapper *w = PyObject_GC_New(Wrapper, wrapper_type());
    if (!w) return nullptr;
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

// Dropped before it ran: warn; dropped while suspended: close it (and its
// probe).  Errors here have no caller and are reported as unraisable.
void coro_finalize(PyObject *self) {
    Coroutine *c = as_coroutine(self);
    if (c->state == State::Done || c->state == State::Running) return;
    PyObject *saved = PyErr_GetRaisedException();
    if (c->state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname ? c->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        PyObject *r = close_impl(c);
        if (r) Py_DECREF(r);
        else if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    Coroutine *c = as_coroutine(self);
    Py_VISIT(c->detector);
    Py_VISIT(c->page);
    Py_VISIT(c->selectors);
    Py_VISIT(c->awaiting);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    return 0;
}

int coro_clear(PyObject *self) {
    Coroutine *c = as_coroutine(self);
    clear_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    return 0;
}

void coro_dealloc(PyObject *self) {
    Coroutine *c = as_coroutine(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    coro_clear(self);
    PyObject_GC_Del(self);
}

PyObject *coro_repr(PyObject *self) {
    PyObject *q = as_coroutine(self)->qualname;
    return PyUnicode_FromFormat("<coroutine object %S at %p>", q ? q : Py_None, self);
}

PyObject *get_name(PyObject *self, void *) {
    PyObject *n = as_coroutine(self)->name;
    return Py_NewRef(n ? n : Py_None);
}

int set_name(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_coroutine(self)->name, Py_NewRef(value));
    return 0;
}

PyObject *get_qualname(PyObject *self, void *) {
    PyObject *q = as_coroutine(self)->qualname;
    return Py_NewRef(q ? q : Py_None);
}

int set_qualname(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_coroutine(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject *get_cr_await(PyObject *self, void *) {
    Coroutine *c = as_coroutine(self);
    return Py_NewRef(c->state == State::Suspended && c->awaiting ? c->awaiting : Py_None);
}

PyObject *get_cr_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coroutine(self)->state == State::Running);
}

PyObject *get_cr_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_coroutine(self)->state == State::Suspended);
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_cr_code(PyObject *, void *) {
    if (!g_detect) Py_RETURN_NONE;
    return PyObject_GetAttr(g_detect, g_names.code);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(coro_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
               "value or raise\nStopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed "
               "in a future version of Python.")},
    {"close", coro_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, PyDoc_STR("name of the coroutine"), nullptr},
    {"__qualname__", get_qualname, set_qualname, PyDoc_STR("qualified name of the coroutine"), nullptr},
    {"cr_await", get_cr_await, nullptr, PyDoc_STR("object being awaited on, or None"), nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject make_coroutine_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "kelvra.seller_sprite.scraping.captcha.detect_coroutine";
    t.tp_basicsize = sizeof(Coroutine);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_doc = PyDoc_STR("Coroutine returned by SellerSpriteCaptchaDetector.detect.");
    t.tp_dealloc = coro_dealloc;
    t.tp_repr = coro_repr;
    t.tp_as_async = &coro_as_async;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_weaklistoffset = offsetof(Coroutine, weakrefs);
    t.tp_methods = coro_methods;
    t.tp_getset = coro_getset;
    t.tp_finalize = coro_finalize;
    return t;
}

PyTypeObject *coroutine_type() {
    static PyTypeObject type = make_coroutine_type();
    return &type;
}

// ---- __await__ iterator --------------------------------------------------------

Coroutine *wrapped(PyObject *self) { return as_coroutine(reinterpret_cast<Wrapper *>(self)->coroutine); }

PyObject *wrapper_iternext(PyObject *self) { return iternext(wrapped(self)); }

PyObject *wrapper_send(PyObject *self, PyObject *arg) { return send_ex(wrapped(self), arg, false, false); }

PyObject *wrapper_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return throw_args(wrapped(self), args, nargs);
}

PyObject *wrapper_close(PyObject *self, PyObject *) { return close_impl(wrapped(self)); }

PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return step(wrapped(self), arg, false, false, presult);
}

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<Wrapper *>(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Wrapper *>(self)->coroutine);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(wrapper_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
               "value or raise\nStopIteration.")},
    {"close", wrapper_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_as_async = {nullptr, nullptr, nullptr, wrapper_am_send};

PyTypeObject make_wrapper_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "kelvra.seller_sprite.scraping.captcha.detect_coroutine_wrapper";
    t.tp_basicsize = sizeof(Wrapper);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_doc = PyDoc_STR("Iterator returned by the __await__ of a detect coroutine.");
    t.tp_dealloc = wrapper_dealloc;
    t.tp_as_async = &wrapper_as_async;
    t.tp_traverse = wrapper_traverse;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = wrapper_iternext;
    t.tp_methods = wrapper_methods;
    return t;
}

PyTypeObject *wrapper_type() {
    static PyTypeObject type = make_wrapper_type();
    return &type;
}

// ---- detect --------------------------------------------------------------------

// detect(self, page): the coroutine; nothing of the body runs before its first step.
Ref detect(PyObject *const *args) {
    auto *f = reinterpret_cast<kn::Function *>(g_detect);
    Ref name = Ref::borrow(f->name);
    Ref qualname = Ref::borrow(f->qualname);
    Coroutine *c = PyObject_GC_New(Coroutine, coroutine_type());
    if (!c) kn::fail();
    c->detector = Py_NewRef(args[0]);
    c->page = Py_NewRef(args[1]);
    c->selectors = nullptr;
    c->awaiting = nullptr;
    c->name = name.release();
    c->qualname = qualname.release();
    c->weakrefs = nullptr;
    c->state = State::Created;
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject *>(c));
}

const kn::Param detect_params[] = {{"self"}, {"page"}};

const kn::FuncSpec detect_spec = {
    .name = "detect",
    .qualname = "SellerSpriteCaptchaDetector.detect",
    .doc = "检查页面中是否存在常见验证码元素。",
    .params = detect_params,
    .nparams = 2,
    .return_annotation = "bool",
    .return_check = kn::Check::None,
    .body = detect,
    .coroutine = true,
};

}  // namespace

void ready_coroutine_types() {
    g_names = Names{
        KN_ID("DEFAULT_SELECTORS"), KN_ID("query_selector"), KN_ID("cr_await"),
        KN_ID("throw"),             KN_ID("close"),          KN_ID("__code__"),
    };
    kn::check(PyType_Ready(coroutine_type()));
    kn::check(PyType_Ready(wrapper_type()));
}

Ref make_detect_function(PyObject *module_name) {
    Ref f = kn::make_function(detect_spec, module_name);
    Py_XSETREF(g_detect, f.new_ref());
    return f;
}

}  // namespace captcha
