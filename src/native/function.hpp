// The function type shared by both modules: native callables that behave like
// ordinary interpreter functions towards callers and introspection.
//
// A `FuncSpec` describes the signature (names, kinds, annotations as texts,
// defaults, exact-type checks) and points at the C++ body.  Calls arrive
// through vectorcall, are bound with the binding rules and messages below,
// and reach the body as an array of bound values in parameter order.
#pragma once

#include "ref.hpp"
#include "sync.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace kn {

// How a parameter (or a returned object) is checked before (after) the body.
enum class Check : unsigned char {
    None,       // anything
    Str,        // exactly str
    StrOrNone,  // exactly str, or None
    List,       // exactly list
    Bool,       // any object, reduced to its truth value first
};

// Defaults are named by kind because a static Param table cannot hold Python objects.
// default_object turns the kind into an object when the function is made.
enum class Default : unsigned char { Required, None, EmptyText, False };

struct Param {
    const char *name;
    const char *annotation = nullptr;  // text stored in __annotations__
    Check check = Check::None;
    Default default_value = Default::Required;
    bool keyword_only = false;
};

// This sizes the arrays inside Function and the stack array in vectorcall. make_function rejects a
// longer signature, so the loops over nparams stay within these arrays.
inline constexpr int kMaxParams = 8;

// The body: bound values in parameter order (borrowed), a new reference back.
using Body = Ref (*)(PyObject *const *args);

// A spec and its params array must outlive every function made from it, since the function keeps a
// pointer and reads the names, checks and body on each call. nparams has to equal the length of
// the array, which the pointer alone cannot tell.
struct FuncSpec {
    const char *name;
    const char *qualname;
    const char *doc;  // nullptr: no documentation text
    const Param *params;
    int nparams;
    const char *return_annotation;  // nullptr: none
    Check return_check;             // None, Str or List
    Body body;
    bool coroutine = false;           // reports itself as a coroutine function
    bool takes_no_arguments = false;  // accepts no arguments at all
    bool generator = false;           // reports itself as a generator function
};

// What a call reads (vectorcall, desc, the parameters and their defaults) is
// set when the function is made and never changed.  The attributes a caller
// may set (name, qualname, module, doc, annotations, annotate) and those made
// on first access (code, annotate, annotations) are read and written under
// the function's critical section (load_field, store_field).
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncSpec *desc;
    int npos;       // positional-or-keyword parameters
    int nrequired;  // required positional parameters
    PyObject *param_names[kMaxParams];     // interned
    PyObject *param_defaults[kMaxParams];  // nullptr where required
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;  // dict, or nullptr until __annotate__ (set to a callable) has made it
    PyObject *annotate;     // 3.14+ __annotate__: nullptr (this function's own, made on first access), None, or callable
    PyObject *defaults;    // tuple or nullptr
    PyObject *kwdefaults;  // dict or nullptr
    PyObject *dict;
    PyObject *code;  // built on first access of __code__
    PyObject *weakrefs;
    PyObject *globals;  // the defining module's namespace, or nullptr
};

namespace fn_detail {

// The wording depends on whether optional positional parameters exist. With nrequired 1 and npos
// 3, four values give "takes at most 3 positional arguments (4 given)" and none give "takes at
// least 1 positional argument (0 given)". If both counts are equal, "exactly" replaces either
// phrase.
[[noreturn]] inline void raise_argtuple(const Function *f, Py_ssize_t found) {
    const bool exact = f->nrequired == f->npos;
    Py_ssize_t expected;
    const char *more_or_less;
    if (found < f->nrequired) {
        expected = f->nrequired;
        more_or_less = "at least";
    } else {
        expected = f->npos;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->desc->name,
                 more_or_less, expected, expected == 1 ? "" : "s", found);
}

// A key that is not a str counts as a mismatch instead of an error, so bind can report it later
// with its own message. PyUnicode_Compare must receive str objects, which the check before it
// ensures.
inline bool same_name(PyObject *key, PyObject *name) {
    if (key == name) return true;
    if (!PyUnicode_Check(key)) return false;
    return PyUnicode_Compare(key, name) == 0;
}

// Position of `name` among the keyword names, or -1.
inline Py_ssize_t keyword_position(PyObject *kwnames, PyObject *name) {
    // The first pass compares pointers, which is enough when the caller's keyword is interned too.
    // The second pass compares text, for names built at run time, for example by unpacking a dict.
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; i++)
        if (PyTuple_GET_ITEM(kwnames, i) == name) return i;
    for (Py_ssize_t i = 0; i < n; i++)
        if (same_name(PyTuple_GET_ITEM(kwnames, i), name)) return i;
    return -1;
}

// This is the reverse lookup of keyword_position: from a caller's keyword to a parameter index.
// bind needs it just to word the error for a keyword it could not place.
inline int parameter_position(const Function *f, PyObject *key) {
    for (int i = 0; i < f->desc->nparams; i++)
        if (f->param_names[i] == key) return i;
    for (int i = 0; i < f->desc->nparams; i++)
        if (same_name(key, f->param_names[i])) return i;
    return -1;
}

// Fills values with borrowed references in parameter order, first from positional arguments, then
// from keywords, then from defaults. The caller's arguments stay alive for the duration of the
// call, so no reference is taken here.
inline void bind(const Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **values) {
    const FuncSpec &s = *f->desc;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // This path returns without writing to values, while check_arguments still walks nparams
    // entries, so a spec with this flag needs nparams 0.
    if (s.takes_no_arguments) {
        if (nkw) raise_format(PyExc_TypeError, "%.200s() %s", s.name, "takes no keyword arguments");
        if (nargs) raise_format(PyExc_TypeError, "%.200s() %s (%zd given)", s.name, "takes no arguments", nargs);
        return;
    }
    // Because npos leaves out keyword-only parameters, this also stops a positional value from
    // landing in a keyword-only slot.
    if (nargs > f->npos) raise_argtuple(f, nargs);
    for (int i = 0; i < s.nparams; i++) values[i] = i < nargs ? args[i] : nullptr;
    if (nkw == 0) {
        if (nargs < f->nrequired) raise_argtuple(f, nargs);
    } else {
        // Under vectorcall the keyword values follow the positional ones in the same array, in the
        // order of kwnames.
        PyObject *const *kwvalues = args + nargs;
        Py_ssize_t left = nkw;
        // The search starts after the positional values and counts down left for each keyword it
        // places. For solve_image(self, path=p), nargs is 1 and image_path at index 1 is not
        // found, so the call fails with "takes exactly 2 positional arguments (1 given)" before
        // the unknown keyword is looked at.
        for (int i = static_cast<int>(nargs); i < s.nparams; i++) {
            const Py_ssize_t k = keyword_position(kwnames, f->param_names[i]);
            if (k >= 0) {
                values[i] = kwvalues[k];
                left--;
            } else if (i < f->nrequired) {
                raise_argtuple(f, i);
            }
        }
        // Keywords remain when they are unknown, not a str, or name a parameter already filled by
        // position. For solve_image(self, p, image_path=q), nargs is 2 and the name maps to index
        // 1, so 1 < 2 reports multiple values.
        if (left > 0) {
            for (Py_ssize_t k = 0; k < nkw; k++) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
                const int pos = parameter_position(f, key);
                if (pos < 0)
                    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
                if (pos < nargs)
                    raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name, key);
            }
        }
    }
    for (int i = 0; i < s.nparams; i++)
        if (!values[i]) values[i] = f->param_defaults[i];
}

[[noreturn]] inline void raise_argument_type(const char *param, const char *expected, PyObject *obj, bool subclass) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(obj)->tp_name);
    // The note explains a message that can look contradictory, since a subclass instance passes
    // isinstance but fails the exact check. The exception is taken out of the error indicator
    // first, because Python calls must not run with an error set.
    if (subclass) {
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *note = PyUnicode_FromFormat(
            "Note that an instance of a subclass of '%s' is rejected here: the argument must be exactly of type "
            "'%s'.",
            expected, expected);
        if (note) {
            PyObject *argv[] = {exc, note};
            PyObject *r = PyObject_VectorcallMethod(KN_ID("add_note"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    nullptr);
            Py_XDECREF(r);
            Py_DECREF(note);
        }
        // Failing to build or attach the note is dropped here, so the caller still gets the
        // TypeError. PyErr_SetRaisedException then takes over the reference to exc.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    fail();
}

inline void check_arguments(const Function *f, PyObject **values) {
    const FuncSpec &s = *f->desc;
    // Truth values are settled in a pass of their own, before any type check. The __bool__ of a
    // later argument therefore runs even when an earlier argument is about to be rejected for its
    // type.
    for (int i = 0; i < s.nparams; i++)
        if (s.params[i].check == Check::Bool) values[i] = truthy(values[i]) ? Py_True : Py_False;
    for (int i = 0; i < s.nparams; i++) {
        PyObject *v = values[i];
        switch (s.params[i].check) {
            case Check::Str:
                if (!PyUnicode_CheckExact(v)) raise_argument_type(s.params[i].name, "str", v, PyUnicode_Check(v));
                break;
            case Check::StrOrNone:
                if (v != Py_None && !PyUnicode_CheckExact(v))
                    raise_argument_type(s.params[i].name, "str", v, PyUnicode_Check(v));
                break;
            case Check::List:
                if (!PyList_CheckExact(v)) raise_argument_type(s.params[i].name, "list", v, PyList_Check(v));
                break;
            default:
                break;
        }
    }
}

// The return check of functions annotated "str" or "list[dict]".
inline void check_result(Check check, PyObject *r) {
    // None passes whatever check is set, so a body declared to return str or list may also return
    // None.
    if (check == Check::None || r == Py_None) return;
    if (check == Check::Str && !PyUnicode_CheckExact(r))
        raise_format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(r)->tp_name);
    if (check == Check::List && !PyList_CheckExact(r))
        raise_format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(r)->tp_name);
}

// Entry point of every call: bind, check the arguments, run the body, check the result. Failures
// inside the lambda travel as C++ exceptions, and guard has to end them here because the
// interpreter expects nullptr with an error set.
inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<Function *>(callable);
    return guard([&]() -> Ref {
        PyObject *values[kMaxParams];
        bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, values);
        check_arguments(f, values);
        Ref result = f->desc->body(values);
        check_result(f->desc->return_check, result.get());
        return result;
    });
}

// A code object that carries the real parameter names and kinds, so that the
// interpreter's introspection (signature, coroutine- and generator-function
// tests) reads this function as it reads an ordinary one.
inline Ref build_code(Function *f) {
    const FuncSpec &s = *f->desc;
    PyObject *self = reinterpret_cast<PyObject *>(f);
    Ref module = load_field(self, f->module);
    Ref qualname = load_field(self, f->qualname);
    std::string src = s.coroutine ? "async def " : "def ";
    src += s.name;
    src += "(";
    bool star = false;
    for (int i = 0; i < s.nparams; i++) {
        if (i) src += ", ";
        if (s.params[i].keyword_only && !star) {
            src += "*, ";
            star = true;
        }
        src += s.params[i].name;
    }
    src += s.generator ? "): yield\n" : "): pass\n";
    Ref module_name = require(PyUnicode_AsUTF8String(module && PyUnicode_Check(module.get()) ? module.get()
                                                                                                 : KN_ID("<native>")));
    std::string filename = "<";
    filename += PyBytes_AS_STRING(module_name.get());
    filename += ">";
    Ref module_code = require(Py_CompileString(src.c_str(), filename.c_str(), Py_file_input));
    Ref consts = attr(module_code.get(), KN_ID("co_consts"));
    const Py_ssize_t n = check(static_cast<int>(PyTuple_Size(consts.get())));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *c = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(c)) {
            Ref replace = attr(c, KN_ID("replace"));
            return call_kw(replace.get(), {}, {qualname.get()}, KN_NAMES("co_qualname"));
        }
    }
    raise(PyExc_SystemError, "no code object in compiled signature");
}

// The annotations as defined: a new dict of the annotation texts, parameters
// in order, then "return".
inline Ref defined_annotations(const Function *f) {
    const FuncSpec &s = *f->desc;
    Ref annotations = require(PyDict_New());
    for (int i = 0; i < s.nparams; i++) {
        if (!s.params[i].annotation) continue;
        Ref a = text(s.params[i].annotation);
        check(PyDict_SetItem(annotations.get(), f->param_names[i], a.get()));
    }
    if (s.return_annotation) {
        Ref a = text(s.return_annotation);
        check(PyDict_SetItem(annotations.get(), KN_ID("return"), a.get()));
    }
    return annotations;
}

inline bool has_annotations(const FuncSpec &s) {
    if (s.return_annotation) return true;
    for (int i = 0; i < s.nparams; i++)
        if (s.params[i].annotation) return true;
    return false;
}

// __annotate__(format) of the function itself (PEP 649/749), what
// functools.wraps copies from 3.14 on.  The annotations are texts already, so
// VALUE (1), FORWARDREF (3) and STRING (4) all give them;
// VALUE_WITH_FAKE_GLOBALS (2) is not supported (there is no code to run with
// other globals), nor is any other format.
inline PyObject *annotate(PyObject *self, PyObject *format) {
    return guard([&]() -> Ref {
        const long n = PyLong_AsLong(format);
        if (n == -1 && PyErr_Occurred()) fail();
        if (n != 1 && n != 3 && n != 4) {
            PyErr_SetNone(PyExc_NotImplementedError);
            fail();
        }
        return defined_annotations(reinterpret_cast<Function *>(self));
    });
}

inline PyMethodDef annotate_method = {"__annotate__", annotate, METH_O,
                                      "__annotate__(format)\n--\n\nThe annotations of the function in `format`."};

// ---- type slots -----------------------------------------------------------

inline int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    for (int i = 0; i < kMaxParams; i++) Py_VISIT(f->param_defaults[i]);
    return 0;
}

inline int clear(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    for (int i = 0; i < kMaxParams; i++) Py_CLEAR(f->param_defaults[i]);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. Weak references
// are cleared next, while the fields are still in place for their callbacks.
inline void dealloc(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    PyObject_GC_Del(self);
}

// Access through a class gives the function itself, while access through an instance gives a bound
// method that puts the instance in front of the arguments.
inline PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject *or_none(Ref r) { return r ? r.release() : Py_NewRef(Py_None); }

inline PyObject *repr(PyObject *self) {
    Ref qualname = load_field(self, reinterpret_cast<Function *>(self)->qualname);
    return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self);
}

inline int set_text(PyObject *self, PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    store_field(self, *slot, Py_NewRef(value));
    return 0;
}

inline PyObject *get_name(PyObject *self, void *) {
    return load_field(self, reinterpret_cast<Function *>(self)->name).release();
}
inline int set_name(PyObject *self, PyObject *v, void *) {
    return set_text(self, &reinterpret_cast<Function *>(self)->name, v, "__name__");
}
inline PyObject *get_qualname(PyObject *self, void *) {
    return load_field(self, reinterpret_cast<Function *>(self)->qualname).release();
}
inline int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_text(self, &reinterpret_cast<Function *>(self)->qualname, v, "__qualname__");
}
inline PyObject *get_module(PyObject *self, void *) {
    return or_none(load_field(self, reinterpret_cast<Function *>(self)->module));
}
inline int set_module(PyObject *self, PyObject *v, void *) {
    store_field(self, reinterpret_cast<Function *>(self)->module, Py_XNewRef(v ? v : Py_None));
    return 0;
}
inline PyObject *get_doc(PyObject *self, void *) {
    return or_none(load_field(self, reinterpret_cast<Function *>(self)->doc));
}
inline int set_doc(PyObject *self, PyObject *v, void *) {
    store_field(self, reinterpret_cast<Function *>(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
inline PyObject *get_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<Function *>(self);
    Ref annotations;
    Ref annotate;
    {
        CriticalSection cs(self);
        annotations = Ref::borrow(f->annotations);
        annotate = Ref::borrow(f->annotate);
    }
    if (annotations) return annotations.release();
    {
        PyObject *made;
        if (annotate && annotate.get() != Py_None) {
            // A callable set as __annotate__: what it gives for VALUE, kept.
            made = guard([&]() -> Ref {
                Ref value_format = require(PyLong_FromLong(1));
                Ref d = call1(annotate.get(), value_format.get());
                if (!PyDict_Check(d.get())) {
#if PY_VERSION_HEX >= 0x030F0000
                    raise_format(PyExc_TypeError, "__annotate__() must return a dict, not %T", d.get());
#else
                    raise_format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                                 Py_TYPE(d.get())->tp_name);
#endif
                }
                return d;
            });
        } else {
            made = PyDict_New();
        }
        if (!made) return nullptr;
        // Kept unless another thread set or made them meanwhile.
        return store_field_once(self, f->annotations, made).release();
    }
}
inline int set_annotations(PyObject *self, PyObject *v, void *) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    auto *f = reinterpret_cast<Function *>(self);
    PyObject *old_annotations;
    PyObject *old_annotate;
    {
        CriticalSection cs(self);
        old_annotations = f->annotations;
        old_annotate = f->annotate;
        f->annotations = Py_XNewRef(v);
        f->annotate = Py_NewRef(Py_None);
    }
    Py_XDECREF(old_annotations);
    Py_XDECREF(old_annotate);
    return 0;
}

#if PY_VERSION_HEX >= 0x030E0000
inline PyObject *get_annotate(PyObject *self, void *) {
    auto *f = reinterpret_cast<Function *>(self);
    if (Ref annotate = load_field(self, f->annotate)) return annotate.release();
    if (!has_annotations(*f->desc)) return Py_NewRef(Py_None);
    PyObject *made = PyCFunction_New(&annotate_method, self);
    if (!made) return nullptr;
    return store_field_once(self, f->annotate, made).release();
}
inline int set_annotate(PyObject *self, PyObject *v, void *) {
    auto *f = reinterpret_cast<Function *>(self);
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (v != Py_None && !PyCallable_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    PyObject *old_annotate;
    PyObject *old_annotations = nullptr;
    {
        CriticalSection cs(self);
        old_annotate = f->annotate;
        f->annotate = Py_NewRef(v);
        if (v != Py_None) {
            old_annotations = f->annotations;
            f->annotations = nullptr;
        }
    }
    Py_XDECREF(old_annotate);
    Py_XDECREF(old_annotations);
    return 0;
}
#endif
inline PyObject *get_defaults(PyObject *self, void *) {
    PyObject *d = reinterpret_cast<Function *>(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
inline PyObject *get_kwdefaults(PyObject *self, void *) {
    PyObject *d = reinterpret_cast<Function *>(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
inline PyObject *get_code(PyObject *self, void *) {
    auto *f = reinterpret_cast<Function *>(self);
    if (Ref code = load_field(self, f->code)) return code.release();
    PyObject *code = guard([&] { return build_code(f); });
    if (!code) return nullptr;
    return store_field_once(self, f->code, code).release();
}

inline PyObject *get_globals(PyObject *self, void *) {
    // Raising AttributeError makes hasattr report the attribute as absent when no namespace was
    // given.
    PyObject *g = reinterpret_cast<Function *>(self)->globals;
    if (!g) {
        PyErr_SetString(PyExc_AttributeError, "'native_function' object has no attribute '__globals__'");
        return nullptr;
    }
    return Py_NewRef(g);
}

// A string returned from __reduce__ tells pickle to store the object by reference. On loading, it
// is looked up under that dotted name in its module, so the qualified name must lead back to this
// function.
inline PyObject *reduce(PyObject *self, PyObject *) { return get_qualname(self, nullptr); }

inline PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030E0000
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyTypeObject make_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "native_function";
    t.tp_basicsize = sizeof(Function);
    // The method-descriptor flag lets the interpreter call a method with self as the first
    // argument, without creating a bound method. It relies on descr_get binding in exactly that
    // way.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "Native function with the introspection attributes of an interpreter function.";
    t.tp_dealloc = dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_descr_get = descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}

// Returns a new reference that the function then owns. Required yields nullptr with no exception
// set, so make_function tests for it before calling.
inline PyObject *default_object(Default d) {
    switch (d) {
        case Default::None:
            return Py_NewRef(Py_None);
        case Default::EmptyText:
            return PyUnicode_FromStringAndSize("", 0);
        case Default::False:
            return Py_NewRef(Py_False);
        default:
            return nullptr;
    }
}

}  // namespace fn_detail

// The function type of this extension module (one per shared object),
// readied by the module's exec step (ready_function_type) before it makes
// any function, and not changed after.
inline PyTypeObject *function_type() {
    static PyTypeObject type = fn_detail::make_type();
    return &type;
}

inline void ready_function_type() { check(PyType_Ready(function_type())); }

// Make a function object for `desc`, with `__module__` set to `module_name`.
// `globals` (optional) is the defining module's namespace, shown as
// `__globals__` so that annotation texts can be resolved by introspection.
inline Ref make_function(const FuncSpec &desc, PyObject *module_name, PyObject *globals = nullptr) {
    if (desc.nparams > kMaxParams) raise(PyExc_SystemError, "too many parameters");
    Ref self = require(PyObject_GC_New(PyObject, function_type()));
    auto *f = reinterpret_cast<Function *>(self.get());
    f->vectorcall = fn_detail::vectorcall;
    f->desc = &desc;
    f->npos = 0;
    f->nrequired = 0;
    for (int i = 0; i < kMaxParams; i++) f->param_names[i] = f->param_defaults[i] = nullptr;
    f->name = f->qualname = f->module = f->doc = f->annotations = f->annotate = nullptr;
    f->defaults = f->kwdefaults = f->dict = f->code = f->weakrefs = nullptr;
    f->globals = Py_XNewRef(globals);
    PyObject_GC_Track(self.get());

    f->name = require(PyUnicode_FromString(desc.name)).release();
    f->qualname = require(PyUnicode_FromString(desc.qualname)).release();
    f->module = Py_NewRef(module_name);
    f->doc = desc.doc ? require(PyUnicode_FromString(desc.doc)).release() : Py_NewRef(Py_None);

    Ref positional_defaults = require(PyList_New(0));
    Ref kwdefaults;
    for (int i = 0; i < desc.nparams; i++) {
        const Param &p = desc.params[i];
        f->param_names[i] = detail::intern_or_throw(p.name);
        if (p.default_value != Default::Required) {
            f->param_defaults[i] = fn_detail::default_object(p.default_value);
            if (!f->param_defaults[i]) fail();
        }
        if (!p.keyword_only) {
            f->npos++;
            if (p.default_value == Default::Required) f->nrequired++;
            else check(PyList_Append(positional_defaults.get(), f->param_defaults[i]));
        } else if (p.default_value != Default::Required) {
            if (!kwdefaults) kwdefaults = require(PyDict_New());
            check(PyDict_SetItem(kwdefaults.get(), f->param_names[i], f->param_defaults[i]));
        }
    }
    f->annotations = fn_detail::defined_annotations(f).release();
    if (PyList_GET_SIZE(positional_defaults.get()))
        f->defaults = require(PyList_AsTuple(positional_defaults.get())).release();
    f->kwdefaults = kwdefaults.release();
    return self;
}

}  // namespace kn
