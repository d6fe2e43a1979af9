// The gate of the fast paths (see gate.hpp for what it compares, and why).
#include "gate.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace mirrel::fast {

namespace {

// ---- what the import saw -------------------------------------------------------

// `dict[name]` as bound at import (all references kept for the process).
struct Binding {
    PyObject *dict;
    PyObject *name;
    PyObject *value;
};

// A class as it was at import.
struct ClassSnapshot {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    PyObject *mro = nullptr;         // the MRO tuple at import
    PyObject *namespaces = nullptr;  // a copy of the namespace of each mutable class of it (or None)
};

// An object the general path calls into, as it was at import: its class and
// its __dict__ (the dict object, and its items in their order).
struct InstanceSnapshot {
    PyObject *object = nullptr;
    PyTypeObject *type = nullptr;
    PyObject *dict = nullptr;
    PyObject *copy = nullptr;  // a copy of the dict
    std::vector<std::pair<PyObject *, PyObject *>> items;
};

// A Python function as it was at import (references kept for the process).
struct FunctionSnapshot {
    PyFunctionObject *function;
    PyObject *code;
    PyObject *defaults;
    PyObject *kwdefaults;       // the dict itself (watched), or null
    PyObject *kwdefaults_copy;  // its items at import, or null
};

struct Originals {
    std::vector<Binding> bindings;
    std::vector<FunctionSnapshot> functions;
    bool bindings_dirty = true;  // a watched namespace changed since the last check
    bool bindings_same = false;
    ClassSnapshot registry_class;  // MCPMirrel
    ClassSnapshot user_class;      // MCPUser
    ClassSnapshot path_class;      // the concrete class of Path objects
    ClassSnapshot decoder_class;   // json.JSONDecoder
    ClassSnapshot encoder_class;   // json.JSONEncoder
    ClassSnapshot random_class;    // the class of secrets' random source (random.SystemRandom)
    InstanceSnapshot decoder;      // json._default_decoder
    InstanceSnapshot random_source;  // the object secrets.choice is a method of
    bool ready = false;
};

Originals o;
Imported at_import;  // what imported() gives

// ---- comparisons ---------------------------------------------------------------

int namespace_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    o.bindings_dirty = true;
    return 0;
}

// `dict[name]` (borrowed; null when unbound) into `value`, for a dict a caller
// can fill; false when the look-up failed in a comparison with a key of the
// caller's (its error cleared; see gate.hpp).
bool look_up(PyObject *dict, PyObject *name, PyObject *&value) {
    value = PyDict_GetItemWithError(dict, name);
    if (value || !PyErr_Occurred()) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kn::fail();
    PyErr_Clear();
    return false;
}

// Same keys (exact str), each bound to the same object.
bool same_items(PyObject *now, PyObject *then) {
    if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then)) return false;
    PyObject *key;
    PyObject *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(then, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        Ref keep = Ref::borrow(key);  // a caller's __eq__ may run meanwhile
        PyObject *current;
        if (!look_up(now, key, current) || current != value) return false;
    }
    return true;
}

bool unchanged(ClassSnapshot &s) {
    if (!s.type) return true;  // not taken: its user declines on its own
    if (s.tag != 0 && s.type->tp_version_tag == s.tag) return true;
    // Touched since: still the same if every class of the MRO holds what it
    // held.  The tag is taken first: a change made while comparing drops it.
    const unsigned int tag = PyUnstable_Type_AssignVersionTag(s.type) ? s.type->tp_version_tag : 0;
    PyObject *mro = s.type->tp_mro;
    if (!mro || PyTuple_GET_SIZE(mro) != PyTuple_GET_SIZE(s.mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *c = PyTuple_GET_ITEM(mro, i);
        if (c != PyTuple_GET_ITEM(s.mro, i)) return false;
        PyObject *then = PyTuple_GET_ITEM(s.namespaces, i);
        if (then != Py_None && !same_items(reinterpret_cast<PyTypeObject *>(c)->tp_dict, then)) return false;
    }
    if (tag != 0 && s.type->tp_version_tag != tag) return false;  // changed meanwhile: compared again next time
    s.tag = tag;
    return true;
}

bool same_bindings() {
    for (const Binding &b : o.bindings) {
        PyObject *now;
        if (!look_up(b.dict, b.name, now) || now != b.value) return false;
    }
    for (const FunctionSnapshot &f : o.functions)
        if (f.kwdefaults && !same_items(f.kwdefaults, f.kwdefaults_copy)) return false;
    return true;
}

// The bindings, compared again after a watched dict changed.  While they are
// compared, they count as changed: a caller's __eq__ run by a comparison may
// call in again, and must not find a verdict not reached yet.
bool bindings_same() {
    if (!o.bindings_dirty) return o.bindings_same;
    o.bindings_dirty = false;
    o.bindings_same = false;
    bool same;
    try {
        same = same_bindings();
    } catch (const kn::PyErrorSet &) {
        o.bindings_dirty = true;  // interrupted: compared again next time
        throw;
    }
    // A change while comparing (the watcher marked it): compared again next time.
    if (o.bindings_dirty) return false;
    o.bindings_same = same;
    return same;
}

// Same class, same __dict__ object holding the same items.  The items are
// compared in their order (no lookups); a dict whose order changed is
// compared by key.  Besides an interruption, only a failure to allocate the
// dict (possible once its __dict__ was deleted) raises.
bool unchanged(const InstanceSnapshot &s) {
    if (Py_TYPE(s.object) != s.type) return false;
    Ref dict = kn::require(PyObject_GenericGetDict(s.object, nullptr));
    if (dict.get() != s.dict) return false;
    if (PyDict_GET_SIZE(s.dict) != static_cast<Py_ssize_t>(s.items.size())) return false;
    PyObject *key;
    PyObject *value;
    Py_ssize_t pos = 0;
    for (const auto &[then_key, then_value] : s.items) {
        if (!PyDict_Next(s.dict, &pos, &key, &value)) return false;
        if (key != then_key || value != then_value) return same_items(s.dict, s.copy);
    }
    return true;
}

bool unchanged(const FunctionSnapshot &f) {
    PyObject *fn = reinterpret_cast<PyObject *>(f.function);
    return PyFunction_GetCode(fn) == f.code && PyFunction_GetDefaults(fn) == f.defaults &&
           PyFunction_GetKwDefaults(fn) == f.kwdefaults;
}

bool functions_unchanged() {
    for (const FunctionSnapshot &f : o.functions)
        if (!unchanged(f)) return false;
    return true;
}

// The registry object: exactly MCPMirrel, its __dict__ holding only exact-str
// names, none of which shadows an attribute of the class.  `dict` receives
// the instance's __dict__.
bool plain_instance(PyObject *self, Ref &dict) {
    if (Py_TYPE(self) != o.registry_class.type) return false;
    dict = kn::require(PyObject_GenericGetDict(self, nullptr));
    PyObject *class_ns = o.registry_class.type->tp_dict;
    PyObject *name;
    PyObject *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return false;
        Ref keep = Ref::borrow(name);
        PyObject *shadowed;
        if (!look_up(class_ns, name, shadowed) || shadowed) return false;
    }
    return true;
}

// ---- snapshots, taken at import ----------------------------------------------------

bool mutable_class(PyObject *cls) {
    return PyType_Check(cls) && !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(cls), Py_TPFLAGS_IMMUTABLETYPE);
}

void snapshot(ClassSnapshot &s, PyObject *cls) {
    if (!cls || !PyType_Check(cls)) kn::raise(PyExc_SystemError, "class expected");
    s.type = reinterpret_cast<PyTypeObject *>(Py_NewRef(cls));
    s.mro = Py_NewRef(s.type->tp_mro);
    const Py_ssize_t n = PyTuple_GET_SIZE(s.mro);
    Ref namespaces = kn::require(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *c = PyTuple_GET_ITEM(s.mro, i);
        PyObject *copy = mutable_class(c) ? kn::require(PyDict_Copy(reinterpret_cast<PyTypeObject *>(c)->tp_dict)).release()
                                          : Py_NewRef(Py_None);
        PyTuple_SET_ITEM(namespaces.get(), i, copy);
    }
    s.namespaces = namespaces.release();
    if (PyUnstable_Type_AssignVersionTag(s.type)) s.tag = s.type->tp_version_tag;
}

// Watch `dict` and remember `dict[name]` as bound now.
void bind(int watcher, PyObject *dict, const char *name) {
    if (!dict || !PyDict_Check(dict)) kn::raise(PyExc_SystemError, "namespace expected");
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) kn::fail();
    PyObject *value = nullptr;
    if (!kn::check(PyDict_GetItemRef(dict, key.get(), &value)))
        kn::raise_format(PyExc_SystemError, "name %s missing", name);
    kn::check(PyDict_Watch(watcher, dict));
    o.bindings.push_back({Py_NewRef(dict), key.release(), value});
}

// Remember `object` (its class and __dict__) as it is now.
void snapshot(InstanceSnapshot &s, PyObject *object) {
    s.object = Py_NewRef(object);
    s.type = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(object)));
    s.dict = kn::require(PyObject_GenericGetDict(object, nullptr)).release();
    s.copy = kn::require(PyDict_Copy(s.dict)).release();
    PyObject *key;
    PyObject *value;
    Py_ssize_t pos = 0;
    s.items.reserve(static_cast<size_t>(PyDict_GET_SIZE(s.dict)));
    while (PyDict_Next(s.dict, &pos, &key, &value)) s.items.emplace_back(Py_NewRef(key), Py_NewRef(value));
}

// Remember a Python function's code and defaults (anything else: nothing to
// remember), watching its keyword defaults dict.
void watch_function(int watcher, PyObject *f) {
    if (!f || !PyFunction_Check(f)) return;
    FunctionSnapshot s{reinterpret_cast<PyFunctionObject *>(Py_NewRef(f)), Py_NewRef(PyFunction_GetCode(f)),
                       Py_XNewRef(PyFunction_GetDefaults(f)), Py_XNewRef(PyFunction_GetKwDefaults(f)), nullptr};
    if (s.kwdefaults) {
        if (!PyDict_CheckExact(s.kwdefaults)) kn::raise(PyExc_SystemError, "keyword defaults dict expected");
        s.kwdefaults_copy = kn::require(PyDict_Copy(s.kwdefaults)).release();
        kn::check(PyDict_Watch(watcher, s.kwdefaults));
    }
    o.functions.push_back(s);
}

// The methods of `cls` named here, as found on its MRO (borrowed; no code runs).
void watch_methods(int watcher, PyTypeObject *cls, std::initializer_list<const char *> names) {
    PyObject *mro = cls->tp_mro;
    for (const char *name : names) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
            PyObject *ns = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            PyObject *found = nullptr;
            if (kn::check(PyDict_GetItemStringRef(ns, name, &found))) {
                Ref owned = Ref::steal(found);
                watch_function(watcher, found);
                break;
            }
        }
    }
}

// `dict[name]`, or null when unbound.
Ref value_at_import(PyObject *dict, PyObject *name) {
    PyObject *value = nullptr;
    kn::check(PyDict_GetItemRef(dict, name, &value));
    return Ref::steal(value);
}

PyObject *module_dict(PyObject *module) {
    if (!PyModule_Check(module)) kn::raise(PyExc_SystemError, "module expected");
    return PyModule_GetDict(module);
}

}  // namespace

void capture_originals(PyObject *ns) {
    const int watcher = kn::check(PyDict_AddWatcher(namespace_changed));
    for (const char *name : {"json", "hmac", "hashlib", "secrets", "stat", "MCPMirrel", "MCPUser"}) bind(watcher, ns, name);
    Ref json = kn::import("json");
    Ref encoder = kn::import("json.encoder");
    Ref decoder = kn::import("json.decoder");
    PyObject *json_ns = module_dict(json.get());
    for (const char *name : {"loads", "dumps", "_default_decoder", "JSONEncoder", "JSONDecoder"})
        bind(watcher, json_ns, name);
    for (const char *name : {"c_make_encoder", "encode_basestring", "encode_basestring_ascii", "INFINITY", "_make_iterencode"})
        bind(watcher, module_dict(encoder.get()), name);
    bind(watcher, module_dict(kn::import("hmac").get()), "compare_digest");
    bind(watcher, module_dict(kn::import("hashlib").get()), "sha256");
    Ref secrets = kn::import("secrets");
    bind(watcher, module_dict(secrets.get()), "choice");
    // SystemRandom.getrandbits reads the operating system's bytes through this name.
    bind(watcher, module_dict(kn::import("random").get()), "_urandom");
    for (const char *name : {"S_IRUSR", "S_IWUSR", "S_IXUSR"}) bind(watcher, module_dict(kn::import("stat").get()), name);
    for (const Binding &b : o.bindings) watch_function(watcher, b.value);
    // The write lock taken directly stands in for fcntl.flock.
    bind(watcher, ns, "_FCNTL_AVAILABLE");
    if (Ref fcntl = value_at_import(ns, KN_ID("fcntl")); fcntl && PyModule_Check(fcntl.get())) {
        bind(watcher, ns, "fcntl");
        for (const char *name : {"flock", "LOCK_EX", "LOCK_UN"}) bind(watcher, module_dict(fcntl.get()), name);
    }

    at_import.nan = kn::attr(decoder.get(), KN_ID("NaN")).release();
    at_import.pos_inf = kn::attr(decoder.get(), KN_ID("PosInf")).release();
    at_import.neg_inf = kn::attr(decoder.get(), KN_ID("NegInf")).release();

    snapshot(o.registry_class, value_at_import(ns, KN_ID("MCPMirrel")).get());
    snapshot(o.user_class, value_at_import(ns, KN_ID("MCPUser")).get());
    at_import.user_class = o.user_class.type;
    at_import.user_plain_new = o.user_class.type->tp_new == PyBaseObject_Type.tp_new;
    watch_methods(watcher, o.user_class.type, {"__init__"});
    {
        Ref path_cls = kn::attr(kn::import("pathlib").get(), KN_ID("Path"));
        Ref dot = kn::text(".");
        Ref sample = kn::call1(path_cls.get(), dot.get());
        snapshot(o.path_class, reinterpret_cast<PyObject *>(Py_TYPE(sample.get())));
        at_import.path_class = o.path_class.type;
    }
    snapshot(o.decoder_class, kn::attr(json.get(), KN_ID("JSONDecoder")).get());
    snapshot(o.encoder_class, kn::attr(json.get(), KN_ID("JSONEncoder")).get());
    watch_methods(watcher, o.decoder_class.type, {"decode", "raw_decode"});
    watch_methods(watcher, o.encoder_class.type, {"__init__", "encode", "iterencode", "default"});
    {
        Ref default_decoder = kn::attr(json.get(), KN_ID("_default_decoder"));
        if (Py_TYPE(default_decoder.get()) != o.decoder_class.type) kn::raise(PyExc_SystemError, "unexpected json decoder");
        snapshot(o.decoder, default_decoder.get());
    }
    {
        // secrets.choice is the choice method of secrets' SystemRandom
        // object, which draws through its _randbelow and getrandbits.
        // Anything else (replaced before this import): new keys are drawn by
        // the general path.
        Ref choice = kn::attr(secrets.get(), KN_ID("choice"));
        if (PyMethod_Check(choice.get())) {
            PyObject *source = PyMethod_GET_SELF(choice.get());
            snapshot(o.random_class, reinterpret_cast<PyObject *>(Py_TYPE(source)));
            snapshot(o.random_source, source);
            watch_methods(watcher, o.random_class.type, {"choice", "_randbelow", "getrandbits"});
        }
    }
    o.bindings_dirty = true;
    o.ready = true;
}

bool environment_unchanged() {
    return o.ready && bindings_same() && functions_unchanged() && unchanged(o.registry_class) &&
           unchanged(o.user_class) && unchanged(o.path_class) && unchanged(o.decoder_class) &&
           unchanged(o.encoder_class) && unchanged(o.random_class);
}

bool gate(PyObject *self, Ref &dict) { return environment_unchanged() && plain_instance(self, dict); }

bool read_gate(PyObject *self, Ref &dict) {
    return environment_unchanged() && unchanged(o.decoder) && plain_instance(self, dict);
}

bool random_source_unchanged() { return o.random_source.object && unchanged(o.random_source); }

PyObject *instance_attr(const Ref &dict, PyObject *name) {
    PyObject *value;
    return look_up(dict.get(), name, value) ? value : nullptr;
}

PyObject *module_value(PyObject *name) {
    PyObject *value;
    return look_up(frame().dict, name, value) ? value : nullptr;
}

const Imported &imported() { return at_import; }

}  // namespace mirrel::fast
