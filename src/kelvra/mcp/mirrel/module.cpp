// Module frame of kelvra.mcp.mirrel: multi-phase initialisation and the
// module namespace, bound in the order that importers can observe.
#include "gate.hpp"
#include "mirrel.hpp"

namespace mirrel {

namespace {

// One frame for the whole process: create_module and exec_module both work on it, and the other
// source files reach the same object through frame().
kn::ModuleFrame g_frame{"mirrel"};

const char kModuleDoc[] =
    "MCP 多用户注册表。\n"
    "\n"
    "本模块负责管理 `~/.config/kelvra/mcp_users.json`，为团队共享 MCP Server\n"
    "提供 API Key 到独立凭证目录的映射。注册表只保存 API Key 哈希，原始 Key\n"
    "仅在创建或轮换时展示一次。\n";

// The string serves both as the module to import and as the name bound, so this fits top-level
// modules; a dotted name would be bound under its dotted spelling.
void bind_import(PyObject *ns, const char *name) {
    Ref m = kn::import(name);
    kn::bind(ns, name, m.get());
}

// Works like `from module import a, b`: names are bound one at a time, so a failure on a later
// name leaves the earlier ones bound.
void bind_from(PyObject *ns, const char *module, std::initializer_list<const char *> names) {
    Ref fromlist = Ref::steal(kn::names_tuple(names));
    // The non-empty fromlist makes a dotted import return the named module itself rather than its
    // top-level package; level 0 makes the import absolute.
    Ref m = kn::require(PyImport_ImportModuleLevel(module, ns, ns, fromlist.get(), 0));
    for (const char *name : names) {
        Ref v = Ref::steal(PyObject_GetAttrString(m.get(), name));
        if (!v) {
            // Only a missing attribute turns into ImportError, as in the import statement; an
            // error of another kind raised by the look-up passes through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kn::fail();
            PyErr_Clear();
            kn::raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        kn::bind(ns, name, v.get());
    }
}

// The function gets the frame's dict, not the `ns` that exec_body was handed, so the frame must be
// filled in before this is called.
Ref function(const kn::FuncSpec &desc, PyObject *module_name) {
    return kn::make_function(desc, module_name, frame().dict);
}

// Order matters beyond what importers see: the class blocks look up `dataclass` and `contextlib`
// through g(), so the imports must be bound first.
void exec_body(PyObject *ns) {
    using kn::bind;
    Ref module_name = Ref::borrow(PyDict_GetItemWithError(ns, KN_ID("__name__")));
    if (!module_name) {
        // A missing key gives null with no error set, while a failed look-up has set one; kn::fail
        // needs an error in either case.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module without __name__");
        kn::fail();
    }

    for (const char *name : {"contextlib", "hashlib", "hmac", "json", "secrets", "stat", "time"})
        bind_import(ns, name);
    bind_from(ns, "dataclasses", {"dataclass"});
    bind_from(ns, "datetime", {"datetime", "timezone"});
    bind_from(ns, "pathlib", {"Path"});
    bind_from(ns, "string", {"ascii_letters", "digits"});
    bind_from(ns, "typing", {"Iterator"});

    // fcntl is optional, but only ImportError counts as absence. In that case the name `fcntl` is
    // not bound at all, so code must test _FCNTL_AVAILABLE before using it.
    PyObject *fcntl = PyImport_ImportModule("fcntl");
    if (fcntl) {
        Ref owned = Ref::steal(fcntl);
        bind(ns, "fcntl", fcntl);
        bind(ns, "_FCNTL_AVAILABLE", Py_True);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) kn::fail();
        PyErr_Clear();
        bind(ns, "_FCNTL_AVAILABLE", Py_False);
    }

    Ref prefix = kn::text("kelvra-mcp-");
    bind(ns, "API_KEY_PREFIX", prefix.get());
    Ref length = kn::require(PyLong_FromLong(32));
    bind(ns, "API_KEY_RANDOM_LENGTH", length.get());

    Ref generate = function(generate_api_key_spec, module_name.get());
    bind(ns, "generate_api_key", generate.get());

    // MCPUser: a class body with annotations and to_dict, through dataclass(frozen=True).
    {
        Ref body = kn::class_namespace(module_name.get(), "MCPUser", "MCP 用户记录，包含凭证隔离目录。");
        // Insertion order becomes the dataclass field order, and so the positional order of the
        // constructor: user_id, description, created_at, credential_dir. The values are strings,
        // so `Path` is not evaluated here.
        Ref annotations = kn::require(PyDict_New());
        for (auto [field, annotation] : {std::pair{"user_id", "str"}, std::pair{"description", "str"},
                                         std::pair{"created_at", "str"}, std::pair{"credential_dir", "Path"}}) {
            Ref a = kn::text(annotation);
            kn::check(PyDict_SetItemString(annotations.get(), field, a.get()));
        }
        bind(body.get(), "__annotations__", annotations.get());
        Ref to_dict = function(to_dict_spec, module_name.get());
        bind(body.get(), "to_dict", to_dict.get());
        Ref cls = kn::make_class("MCPUser", body.get());
        Ref dataclass = g(KN_ID("dataclass"));
        // Called with keywords alone, dataclass returns a decorator, which is then applied to the
        // class. Frozen makes assigning to a field of an instance raise.
        Ref decorator = kn::call_kw(dataclass.get(), {}, {Py_True}, KN_NAMES("frozen"));
        Ref user = kn::call1(decorator.get(), cls.get());
        bind(ns, "MCPUser", user.get());
    }

    // MCPMirrel: the methods in their order, two class methods and the lock.
    {
        Ref body = kn::class_namespace(module_name.get(), "MCPMirrel", "MCP 用户注册表管理器。");
        struct Member {
            const char *name;
            const kn::FuncSpec *desc;
            int wrap;  // 0 plain, 1 classmethod, 2 contextmanager
        };
        // The table holds addresses of specs defined in other source files, not copies, so it does
        // not depend on when those specs are initialised.
        static const Member members[] = {
            {"__init__", &init_spec, 0},
            {"list_users", &list_users_spec, 0},
            {"add_user", &add_user_spec, 0},
            {"remove_user", &remove_user_spec, 0},
            {"rotate_api_key", &rotate_api_key_spec, 0},
            {"verify_api_key", &verify_api_key_spec, 0},
            {"credential_dir", &credential_dir_spec, 0},
            {"normalize_api_key", &normalize_api_key_spec, 1},
            {"hash_api_key", &hash_api_key_spec, 1},
            {"_load", &load_spec, 0},
            {"_save", &save_spec, 0},
            {"_locked", &locked_spec, 2},
            {"_ensure_credential_dir", &ensure_credential_dir_spec, 0},
            {"_remove_credential_dir", &remove_credential_dir_spec, 0},
            {"_new_user_id", &new_user_id_spec, 0},
            {"_new_api_key", &new_api_key_spec, 0},
        };
        for (const Member &m : members) {
            Ref f = function(*m.desc, module_name.get());
            if (m.wrap == 1) {
                f = kn::require(PyClassMethod_New(f.get()));
            } else if (m.wrap == 2) {
                Ref contextlib = g(KN_ID("contextlib"));
                Ref contextmanager = kn::attr(contextlib.get(), KN_ID("contextmanager"));
                // Lets the result of `_locked()` be used in a with statement, which the general
                // path of with_write_lock relies on; a bare generator has no __enter__.
                f = kn::call1(contextmanager.get(), f.get());
            }
            bind(body.get(), m.name, f.get());
        }
        Ref cls = kn::make_class("MCPMirrel", body.get());
        bind(ns, "MCPMirrel", cls.get());
    }
}

// The types are readied before exec_body creates functions, and the captures run last because they
// read names that exec_body has just bound.
int exec_module(PyObject *module) {
    return kn::frame_exec(g_frame, module, [](PyObject *ns) {
        kn::ready_function_type();
        ready_lock_generator_type();
        exec_body(ns);
        capture_lock_originals(ns);
        fast::capture_originals(ns);
    });
}

PyObject *create_module(PyObject *module_spec, PyModuleDef *) { return kn::frame_create(g_frame, module_spec, kModuleDoc); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    // Safe without the GIL (see sync.hpp): the free-threaded build keeps it off.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Size 0 means no per-module state, since the state lives in g_frame; multi-phase initialisation
// refuses a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvra.mcp.mirrel",
    nullptr,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

kn::ModuleFrame &frame() { return g_frame; }

// With the standard `stat` this gives 0o400 | 0o200 = 0o600, and 0o700 with the search bit, which
// make_directory uses because a directory cannot be entered without it.
Ref owner_bits(bool with_search) {
    Ref stat = g(KN_ID("stat"));
    Ref r = kn::attr(stat.get(), KN_ID("S_IRUSR"));
    Ref w = kn::attr(stat.get(), KN_ID("S_IWUSR"));
    Ref bits = kn::require(PyNumber_Or(r.get(), w.get()));
    if (with_search) {
        Ref x = kn::attr(stat.get(), KN_ID("S_IXUSR"));
        bits = kn::require(PyNumber_Or(bits.get(), x.get()));
    }
    return bits;
}

}  // namespace mirrel

// Returns the definition, not a module; the import system then runs the create slot and the exec
// slot.
PyMODINIT_FUNC PyInit_mirrel(void) { return PyModuleDef_Init(&mirrel::module_def); }
