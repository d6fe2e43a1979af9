// Module frame shared by both modules: multi-phase initialisation with a
// create and an exec step, one module object per process, one interpreter
// per process, and late lookup of module-level names.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace kn {

struct ModuleFrame {
    const char *short_name;      // for the re-initialisation message
    PyObject *module = nullptr;  // strong; the one module object of this process
    PyObject *dict = nullptr;    // borrowed from `module`
    PyObject *builtins = nullptr;  // strong; the builtins namespace
    int64_t interpreter_id = -1;
};

// Create step: refuse a second interpreter, hand back the existing module on a
// re-import, otherwise make a fresh module from the module_spec the import system passes.
inline PyObject *frame_create(ModuleFrame &fr, PyObject *module_spec, const char *doc) {
    return guard([&]() -> Ref {
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) fail();
        if (fr.interpreter_id == -1) {
            fr.interpreter_id = id;
        } else if (fr.interpreter_id != id) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        if (fr.module) return Ref::borrow(fr.module);

        Ref name = attr(module_spec, KN_ID("name"));
        Ref module = require(PyModule_NewObject(name.get()));
        PyObject *d = PyModule_GetDict(module.get());
        if (!d) fail();
        struct Copy {
            const char *from;
            const char *to;
            bool allow_none;
        };
        static const Copy copies[] = {
            {"loader", "__loader__", true},
            {"origin", "__file__", true},
            {"parent", "__package__", true},
            {"submodule_search_locations", "__path__", false},
        };
        for (const Copy &c : copies) {
            PyObject *value = nullptr;
            check(PyObject_GetOptionalAttrString(module_spec, c.from, &value));
            Ref v = Ref::steal(value);
            if (!v || (v.get() == Py_None && !c.allow_none)) continue;
            check(PyDict_SetItemString(d, c.to, v.get()));
        }
        Ref docstring = text(doc);
        check(PyDict_SetItemString(d, "__doc__", docstring.get()));
        return module;
    });
}

// Exec step wrapper: does nothing when the module has already been executed
// (the interpreter runs exec again on a re-import of the same object).
template <class Body>
int frame_exec(ModuleFrame &fr, PyObject *module, Body &&body) {
    if (fr.module) {
        if (fr.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", fr.short_name);
        return -1;
    }
    return guard_int([&]() -> int {
        PyObject *d = PyModule_GetDict(module);
        if (!d) fail();
        Ref builtins = require(PyImport_ImportModule("builtins"));
        Ref bdict = Ref::borrow(PyModule_GetDict(builtins.get()));
        if (!bdict) fail();
        fr.module = Py_NewRef(module);
        fr.dict = d;
        fr.builtins = bdict.release();
        // As in a module run from source: the namespace names its builtins first.
        check(PyDict_SetItemString(d, "__builtins__", fr.builtins));
        try {
            body(d);
        } catch (...) {
            // A failed import leaves nothing behind: a later attempt starts over.
            Py_CLEAR(fr.module);
            Py_CLEAR(fr.builtins);
            fr.dict = nullptr;
            throw;
        }
        return 0;
    });
}

// Look a module-level name up at the moment of use, falling back to builtins.
inline Ref global(const ModuleFrame &fr, PyObject *name) {
    // A function kept from an import that failed has no namespace to look in.
    if (!fr.dict || !fr.builtins)
        raise_format(PyExc_RuntimeError, "module '%s' is not initialised: its import failed", fr.short_name);
    PyObject *v = nullptr;
    if (check(PyDict_GetItemRef(fr.dict, name, &v))) return Ref::steal(v);
    if (check(PyDict_GetItemRef(fr.builtins, name, &v))) return Ref::steal(v);
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

// Bind `name` in a namespace dict.
inline void bind(PyObject *ns, const char *name, PyObject *value) { check(PyDict_SetItemString(ns, name, value)); }

// `import name` through the interpreter's import machinery.
inline Ref import(const char *name) { return require(PyImport_ImportModule(name)); }

// Create a class the way a class statement without bases does:
// `type(name, (), namespace)`.
inline Ref make_class(const char *name, PyObject *ns) {
    Ref n = text(name);
    Ref bases = require(PyTuple_New(0));
    return call(reinterpret_cast<PyObject *>(&PyType_Type), n.get(), bases.get(), ns);
}

// A fresh class namespace with `__module__`, `__qualname__` and `__doc__`.
inline Ref class_namespace(PyObject *module_name, const char *qualname, const char *doc) {
    Ref ns = require(PyDict_New());
    check(PyDict_SetItemString(ns.get(), "__module__", module_name));
    Ref q = text(qualname);
    check(PyDict_SetItemString(ns.get(), "__qualname__", q.get()));
    Ref d = text(doc);
    check(PyDict_SetItemString(ns.get(), "__doc__", d.get()));
    return ns;
}

}  // namespace kn
