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
// current probe.  Stepping, throwing in and closing are the shared generator
// core's (generator.hpp): values the probe yields pass up unchanged, sends go
// down to it, throw() is handed to the probe's throw(), and whatever comes back
// to the await point is handled as the except clause says.
#include "captcha.hpp"
#include "generator.hpp"
#include "sync.hpp"
#include "unstable.hpp"

#include <cstddef>
#include <utility>

namespace captcha {

namespace {

using kn::GenState;
using kn::Step;

// The body's fields are touched only by the thread running it (the shared
// core's state, changed by compare and swap), but `awaiting` and `frame`,
// which the cr_await and cr_frame getters of any thread read, are also
// written and read under the coroutine's critical section, as are the names
// a caller may set.
struct Coroutine {
    PyObject_HEAD
    GenState state;
    PyObject *detector;   // `self` of the call
    PyObject *page;
    PyObject *selectors;  // iterator over the selectors, once started
    PyObject *awaiting;   // the probe's iterator while suspended on it
    PyObject *name;
    PyObject *qualname;
    PyObject *frame;      // the frame object shown as cr_frame (made on first access)
    PyObject *origin;     // cr_origin: where it was created, when tracked
    PyObject *weakrefs;

    static constexpr bool coroutine = true;
    static Step resume(Coroutine *c, GenState from, PyObject *arg, bool thrown);
    static PyObject *delegate(Coroutine *c) { return c->awaiting; }
    static void clear_frame(Coroutine *c);
    static void never_started(Coroutine *c);
};

using Core = kn::Generator<Coroutine>;

// What `__await__` returns: an iterator that steps the coroutine.
struct Wrapper {
    PyObject_HEAD
    PyObject *coroutine;
};

// Attribute names, interned when the types are readied so that the protocol
// functions below cannot fail on them.  These and the detect function are
// set by the module's exec step and not changed after.
struct Names {
    PyObject *default_selectors;
    PyObject *query_selector;
    PyObject *cr_await;
    PyObject *code;
};
Names g_names;

PyObject *g_detect = nullptr;  // the detect function of this process (strong)

PyTypeObject *coroutine_type();
PyTypeObject *wrapper_type();

Coroutine *as_coroutine(PyObject *o) { return reinterpret_cast<Coroutine *>(o); }

// ---- the body ----------------------------------------------------------------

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
    Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyGen_GetCode(reinterpret_cast<PyGenObject *>(o))));
    Ref flags = kn::attr(code.get(), KN_ID("co_flags"));
    const long value = PyLong_AsLong(flags.get());
    if (value == -1 && PyErr_Occurred()) kn::fail();
    return (value & CO_ITERABLE_COROUTINE) != 0;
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

}  // namespace

namespace {

void set_awaiting(Coroutine *c, PyObject *probe) {
    kn::store_field(reinterpret_cast<PyObject *>(c), c->awaiting, probe);
}

}  // namespace

// Run the body from where it stands (`from`): the start, or the await of the
// current probe.  `arg` is the value sent in (null from __next__); `thrown`
// means an exception is set and is raised at that point.  Errors leaving the
// body are thrown as PyErrorSet.
Step Coroutine::resume(Coroutine *c, GenState from, PyObject *arg, bool thrown) {
    if (from == GenState::Created) {
        if (thrown) kn::fail();  // raised before the first statement
        Ref selectors = kn::attr(c->detector, g_names.default_selectors);
        c->selectors = kn::require(PyObject_GetIter(selectors.get())).release();
    } else {
        Ref handle;
        if (thrown) {
            // An exception at the await point ends the await; a StopIteration
            // there carries the await's value.
            set_awaiting(c, nullptr);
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
            set_awaiting(c, nullptr);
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
            set_awaiting(c, probe.release());
            return {true, Ref::steal(result)};
        }
        probe.reset();
        Ref handle = handle_or_none(Ref::steal(result));
        if (handle.get() != Py_None) return {false, Ref::borrow(Py_True)};
    }
}

// The body's references go once it has finished (the frame is cleared).
void Coroutine::clear_frame(Coroutine *c) {
    Py_CLEAR(c->detector);
    Py_CLEAR(c->page);
    Py_CLEAR(c->selectors);
    set_awaiting(c, nullptr);
    kn::store_field(reinterpret_cast<PyObject *>(c), c->frame, nullptr);
}

// Dropped before it ever ran: the interpreter's never-awaited warning, through
// warnings._warn_unawaited_coroutine (which shows cr_origin and passes the
// coroutine as the warning's source), else directly.
void Coroutine::never_started(Coroutine *c) {
    PyObject *self = reinterpret_cast<PyObject *>(c);
    bool warned = false;
    // Imported now unless the interpreter is shutting down (then only if loaded).
    Ref warnings = Ref::steal(Py_IsFinalizing() ? PyImport_GetModule(KN_ID("warnings"))
                                                : PyImport_Import(KN_ID("warnings")));
    PyObject *fn = nullptr;
    if (warnings && PyObject_GetOptionalAttr(warnings.get(), KN_ID("_warn_unawaited_coroutine"), &fn) >= 0 && fn) {
        Ref res = Ref::steal(PyObject_CallOneArg(fn, self));
        Py_DECREF(fn);
        if (res || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                    c->qualname ? c->qualname : Py_None) < 0)
        PyErr_WriteUnraisable(self);
}

namespace {

// ---- coroutine type ------------------------------------------------------------

PyObject *coro_send(PyObject *self, PyObject *arg) { return Core::send(as_coroutine(self), arg); }

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return Core::throw_(as_coroutine(self), args, nargs);
}

PyObject *coro_close(PyObject *self, PyObject *) { return Core::close(as_coroutine(self)); }

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return Core::am_send(as_coroutine(self), arg, presult);
}

PyObject *coro_await(PyObject *self) {
    Wrapper *w = PyObject_GC_New(Wrapper, wrapper_type());
    if (!w) return nullptr;
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

void coro_finalize(PyObject *self) { Core::finalize(as_coroutine(self)); }

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    Coroutine *c = as_coroutine(self);
    Py_VISIT(c->detector);
    Py_VISIT(c->page);
    Py_VISIT(c->selectors);
    Py_VISIT(c->awaiting);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->frame);
    Py_VISIT(c->origin);
    return 0;
}

int coro_clear(PyObject *self) {
    Coroutine *c = as_coroutine(self);
    Coroutine::clear_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->origin);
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

PyObject *or_none(Ref r) { return r ? r.release() : Py_NewRef(Py_None); }

PyObject *coro_repr(PyObject *self) {
    Ref q = kn::load_field(self, as_coroutine(self)->qualname);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", q ? q.get() : Py_None, self);
}

PyObject *get_name(PyObject *self, void *) { return or_none(kn::load_field(self, as_coroutine(self)->name)); }

int set_name(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    kn::store_field(self, as_coroutine(self)->name, Py_NewRef(value));
    return 0;
}

PyObject *get_qualname(PyObject *self, void *) { return or_none(kn::load_field(self, as_coroutine(self)->qualname)); }

int set_qualname(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    kn::store_field(self, as_coroutine(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject *get_cr_await(PyObject *self, void *) {
    Coroutine *c = as_coroutine(self);
    if (Core::state(c) != GenState::Suspended) Py_RETURN_NONE;
    return or_none(kn::load_field(self, c->awaiting));
}

PyObject *get_cr_running(PyObject *self, void *) {
    return PyBool_FromLong(Core::running(as_coroutine(self)));
}

PyObject *get_cr_suspended(PyObject *self, void *) {
    return PyBool_FromLong(Core::suspended(as_coroutine(self)));
}

#if PY_VERSION_HEX >= 0x030F0000
// What inspect.getcoroutinestate() reads from 3.15 on.
PyObject *get_cr_state(PyObject *self, void *) { return Core::state_name(as_coroutine(self)); }
#endif

// A frame object for the coroutine's code while it has not finished, as an
// interpreter coroutine shows one (inspect.getcoroutinestate tells a fresh
// coroutine from a closed one by it); made on first access, kept until the
// body finishes.
PyObject *get_cr_frame(PyObject *self, void *) {
    Coroutine *c = as_coroutine(self);
    if (Core::state(c) == GenState::Done || !g_detect) Py_RETURN_NONE;
    if (Ref frame = kn::load_field(self, c->frame)) return frame.release();
    PyObject *globals = reinterpret_cast<kn::Function *>(g_detect)->globals;  // set when made
    Ref code = Ref::steal(PyObject_GetAttr(g_detect, g_names.code));
    if (!code) return nullptr;
    if (!PyCode_Check(code.get()) || !globals) Py_RETURN_NONE;
    PyObject *frame = kn::guard([&] { return kn::unstable::new_frame(code.get(), globals); });
    if (!frame) return nullptr;
    // Kept unless another thread made one meanwhile.  One made while the body
    // finished is let go with the coroutine.
    return kn::store_field_once(self, c->frame, frame).release();
}

PyObject *get_cr_origin(PyObject *self, void *) {
    PyObject *origin = as_coroutine(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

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
#if PY_VERSION_HEX >= 0x030F0000
    {"cr_state", get_cr_state, nullptr, PyDoc_STR("state of the coroutine"), nullptr},
#endif
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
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

PyObject *wrapper_iternext(PyObject *self) { return Core::iternext(wrapped(self)); }

PyObject *wrapper_send(PyObject *self, PyObject *arg) { return Core::send(wrapped(self), arg); }

PyObject *wrapper_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return Core::throw_(wrapped(self), args, nargs);
}

PyObject *wrapper_close(PyObject *self, PyObject *) { return Core::close(wrapped(self)); }

PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return Core::am_send(wrapped(self), arg, presult);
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

// Where a coroutine is created, as the interpreter records it while
// sys.set_coroutine_origin_tracking_depth() is in force: (filename, line,
// function) of up to `depth` frames, the caller's first.
Ref creation_origin(int depth) {
    Ref frames = kn::require(PyList_New(0));
    Ref frame = Ref::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    for (int i = 0; frame && i < depth; i++) {
        auto *f = reinterpret_cast<PyFrameObject *>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
        Ref filename = kn::attr(code.get(), KN_ID("co_filename"));
        Ref function = kn::attr(code.get(), KN_ID("co_name"));
        Ref info = kn::require(Py_BuildValue("OiO", filename.get(), PyFrame_GetLineNumber(f), function.get()));
        kn::check(PyList_Append(frames.get(), info.get()));
        frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(f)));
    }
    return kn::require(PyList_AsTuple(frames.get()));
}

// detect(self, page): the coroutine; nothing of the body runs before its first step.
Ref detect(PyObject *const *args) {
    auto *f = reinterpret_cast<kn::Function *>(g_detect);
    Ref name = kn::load_field(g_detect, f->name);
    Ref qualname = kn::load_field(g_detect, f->qualname);
    const int depth = kn::unstable::coroutine_origin_tracking_depth();
    Ref origin = depth > 0 ? creation_origin(depth) : Ref();
    Coroutine *c = PyObject_GC_New(Coroutine, coroutine_type());
    if (!c) kn::fail();
    c->detector = Py_NewRef(args[0]);
    c->page = Py_NewRef(args[1]);
    c->selectors = nullptr;
    c->awaiting = nullptr;
    c->name = name.release();
    c->qualname = qualname.release();
    c->frame = nullptr;
    c->origin = origin.release();
    c->weakrefs = nullptr;
    c->state = GenState::Created;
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
    g_names = Names{KN_ID("DEFAULT_SELECTORS"), KN_ID("query_selector"), KN_ID("cr_await"), KN_ID("__code__")};
    kn::check(PyType_Ready(coroutine_type()));
    kn::check(PyType_Ready(wrapper_type()));
}

Ref make_detect_function(PyObject *module_name, PyObject *globals) {
    Ref f = kn::make_function(detect_spec, module_name, globals);
    Py_XSETREF(g_detect, f.new_ref());
    return f;
}

}  // namespace captcha
