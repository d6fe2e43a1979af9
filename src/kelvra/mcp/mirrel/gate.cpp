// The gate of the fast paths (see gate.hpp for what it compares, and why).
#include "gate.hpp"

#include "sync.hpp"

#include <atomic>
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

// What the import saw is taken once by the module's exec step and never
// changed after, but for the version tag each class was last found unchanged
// with (an atomic) and the verdict on the bindings (below).

// A class as it was at import.
struct ClassSnapshot {
    PyTypeObject *type = nullptr;
    std::atomic<unsigned int> tag{0};  // 0: compare the namespaces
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
    // Counts the changes to the watched dicts.  Their watcher runs while the
    // changing thread holds the dict's critical section, before the change
    // is made; the comparisons take the same section, so that a comparison
    // either sees the change or is followed by the count's step.
    std::atomic<uint64_t> generation{0};
    // (generation << 1) | same: the bindings compared while the count stood
    // at that generation; one of another generation says nothing.
    std::atomic<uint64_t> verdict{~uint64_t(0)};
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
    o.generation.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// `dict[name]` (a new reference; null when unbound) into `value`, for a dict
// a caller can fill; false when the look-up failed in a comparison with a key
// of the caller's (its error cleared; see gate.hpp).  A look-up in a watched
// dict takes the dict's critical section (see Originals::generation).
bool look_up(PyObject *dict, PyObject *name, Ref &value, bool watched = false) {
    PyObject *found = nullptr;
    int rc;
    if (watched) {
        kn::CriticalSection cs(dict);
        rc = PyDict_GetItemRef(dict, name, &found);
    } else {
        rc = PyDict_GetItemRef(dict, name, &found);
    }
    value = Ref::steal(found);
    if (rc >= 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kn::fail();
    PyErr_Clear();
    return false;
}

// Same keys (exact str), each bound to the same object.  `then` is a copy
// of the gate's own, which nothing changes.
bool same_items(PyObject *now, PyObject *then, bool watched = false) {
    if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then)) return false;
    PyObject *key;
    PyObject *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(then, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        Ref current;  // compared by identity: `value` is kept alive by the copy
        if (!look_up(now, key, current, watched) || current.get() != value) return false;
    }
    return true;
}

// The version tag, which the interpreter changes with the type lock held.
unsigned int version_tag(PyTypeObject *type) {
    return std::atomic_ref<unsigned int>(type->tp_version_tag).load(std::memory_order_relaxed);
}

bool unchanged(ClassSnapshot &s) {
    if (!s.type) return true;  // not taken: its user declines on its own
    const unsigned int known = s.tag.load(std::memory_order_relaxed);
    if (known != 0 && version_tag(s.type) == known) return true;
    // Touched since: still the same if every class of the MRO holds what it
    // held.  The tag is taken first: a change made while comparing drops it.
    const unsigned int tag = PyUnstable_Type_AssignVersionTag(s.type) ? version_tag(s.type) : 0;
    Ref mro = kn::type_mro(s.type);
    if (!mro || PyTuple_GET_SIZE(mro.get()) != PyTuple_GET_SIZE(s.mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        PyObject *c = PyTuple_GET_ITEM(mro.get(), i);
        if (c != PyTuple_GET_ITEM(s.mro, i)) return false;
        PyObject *then = PyTuple_GET_ITEM(s.namespaces, i);
        if (then == Py_None) continue;
        Ref ns = kn::require(PyType_GetDict(reinterpret_cast<PyTypeObject *>(c)));
        if (!same_items(ns.get(), then)) return false;
    }
    if (tag != 0 && version_tag(s.type) != tag) return false;  // changed meanwhile: compared again next time
    s.tag.store(tag, std::memory_order_relaxed);
    return true;
}

bool same_bindings() {
    for (const Binding &b : o.bindings) {
        Ref now;
        if (!look_up(b.dict, b.name, now, true) || now.get() != b.value) return false;
    }
    for (const FunctionSnapshot &f : o.functions)
        if (f.kwdefaults && !same_items(f.kwdefaults, f.kwdefaults_copy, true)) return false;
    return true;
}

// A thread is comparing the bindings.
std::atomic<bool> comparing_bindings{false};

// The bindings, compared again after a watched dict changed.  While one
// thread compares them, they count as changed for every thread, that one
// included: a caller's __eq__ run by a comparison may call in again, and must
// not find a verdict not reached yet.
bool bindings_same() {
    const uint64_t generation = o.generation.load(std::memory_order_acquire);
    const uint64_t verdict = o.verdict.load(std::memory_order_acquire);
    if (verdict >> 1 == generation) return (verdict & 1) != 0;
    bool idle = false;
    if (!comparing_bindings.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
    bool same;
    try {
        same = same_bindings();
    } catch (const kn::PyErrorSet &) {
        comparing_bindings.store(false, std::memory_order_release);  // interrupted: compared again next time
        throw;
    }
    comparing_bindings.store(false, std::memory_order_release);
    // A change while comparing (the count moved on): compared again next time.
    if (o.generation.load(std::memory_order_acquire) != generation) return false;
    o.verdict.store(generation << 1 | (same ? 1 : 0), std::memory_order_release);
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
    bool in_order = true;
    {
        // Walked under the dict's critical section: other threads may change
        // it.  Keys and values are compared by identity only (the snapshot
        // keeps its own alive).
        kn::CriticalSection cs(s.dict);
        if (PyDict_GET_SIZE(s.dict) != static_cast<Py_ssize_t>(s.items.size())) return false;
        PyObject *key;
        PyObject *value;
        Py_ssize_t pos = 0;
        for (const auto &[then_key, then_value] : s.items) {
            if (!PyDict_Next(s.dict, &pos, &key, &value)) return false;
            if (key != then_key || value != then_value) {
                in_order = false;
                break;
            }
        }
    }
    return in_order || same_items(s.dict, s.copy);
}

// The function's fields are compared by identity, never followed: the
// snapshot keeps the objects it compares with alive.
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
    Ref class_ns = kn::require(PyType_GetDict(o.registry_class.type));
    // Walked under its critical section: other threads may change it.
    kn::CriticalSection cs(dict.get());
    PyObject *name;
    PyObject *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return false;
        Ref keep = Ref::borrow(name);
        Ref shadowed;
        if (!look_up(class_ns.get(), name, shadowed) || shadowed) return false;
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
    s.mro = kn::type_mro(s.type).release();
    if (!s.mro) kn::raise(PyExc_SystemError, "class without an MRO");
    const Py_ssize_t n = PyTuple_GET_SIZE(s.mro);
    Ref namespaces = kn::require(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *c = PyTuple_GET_ITEM(s.mro, i);
        PyObject *copy = Py_NewRef(Py_None);
        if (mutable_class(c)) {
            Ref ns = kn::require(PyType_GetDict(reinterpret_cast<PyTypeObject *>(c)));
            Py_SETREF(copy, kn::require(PyDict_Copy(ns.get())).release());
        }
        PyTuple_SET_ITEM(namespaces.get(), i, copy);
    }
    s.namespaces = namespaces.release();
    if (PyUnstable_Type_AssignVersionTag(s.type)) s.tag.store(version_tag(s.type), std::memory_order_relaxed);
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
    Ref mro = kn::type_mro(cls);
    if (!mro) return;
    for (const char *name : names) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
            Ref ns = kn::require(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i))));
            PyObject *found = nullptr;
            if (kn::check(PyDict_GetItemStringRef(ns.get(), name, &found))) {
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
    o.verdict.store(~uint64_t(0), std::memory_order_relaxed);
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

Ref instance_attr(const Ref &dict, PyObject *name) {
    Ref value;
    return look_up(dict.get(), name, value) ? value : Ref();
}

Ref module_value(PyObject *name) {
    Ref value;
    return look_up(frame().dict, name, value) ? value : Ref();
}

const Imported &imported() { return at_import; }

}  // namespace mirrel::fast
