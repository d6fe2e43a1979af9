// Internal declarations of kelvra.mcp.mirrel, shared by its source files.
#pragma once

#include "function.hpp"
#include "module_frame.hpp"

#include <array>
#include <type_traits>

namespace mirrel {

using kn::Ref;

// The module frame of this process (module object, namespace, builtins).
kn::ModuleFrame &frame();

// Look a module-level name up now (late binding), e.g. g(KN_ID("json")).
inline Ref g(PyObject *name) { return kn::global(frame(), name); }

// The bits `stat.S_IRUSR | stat.S_IWUSR [| stat.S_IXUSR]`, from the module's
// `stat` as bound at the moment of the call.
Ref owner_bits(bool with_search);

// _ensure_credential_dir's body (id check, then create and tighten).
void ensure_credential_dir(PyObject *self, PyObject *user_id);

// `with mgr:` around `body`, with the statement's exact protocol.
template <class Body>
auto with_block(PyObject *mgr, Body &&body) -> decltype(body());

// Function specs, defined beside their bodies and bound by the module frame.
extern const kn::FuncSpec generate_api_key_spec;
extern const kn::FuncSpec new_api_key_spec;
extern const kn::FuncSpec normalize_api_key_spec;
extern const kn::FuncSpec hash_api_key_spec;

extern const kn::FuncSpec init_spec;
extern const kn::FuncSpec load_spec;
extern const kn::FuncSpec save_spec;
extern const kn::FuncSpec locked_spec;

extern const kn::FuncSpec to_dict_spec;
extern const kn::FuncSpec list_users_spec;
extern const kn::FuncSpec add_user_spec;
extern const kn::FuncSpec remove_user_spec;
extern const kn::FuncSpec rotate_api_key_spec;
extern const kn::FuncSpec new_user_id_spec;

extern const kn::FuncSpec credential_dir_spec;
extern const kn::FuncSpec ensure_credential_dir_spec;
extern const kn::FuncSpec remove_credential_dir_spec;

extern const kn::FuncSpec verify_api_key_spec;

// Ready the generator type behind `_locked` (module exec step).
void ready_lock_generator_type();

// ---- with statement --------------------------------------------------------

template <class Body>
auto with_block(PyObject *mgr, Body &&body) -> decltype(body()) {
    using kn::require;
    PyTypeObject *tp = Py_TYPE(mgr);
    Ref enter = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(tp), KN_ID("__enter__")));
    if (!enter) {
        PyErr_Clear();
        kn::raise_format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         tp->tp_name);
    }
    Ref exit = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(tp), KN_ID("__exit__")));
    if (!exit) {
        PyErr_Clear();
        kn::raise_format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         tp->tp_name);
    }
    kn::call(enter.get(), mgr);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            kn::call(exit.get(), mgr, Py_None, Py_None, Py_None);
            return;
        } else {
            auto result = body();
            kn::call(exit.get(), mgr, Py_None, Py_None, Py_None);
            return result;
        }
    } catch (const kn::PyErrorSet &) {
        if (!PyErr_Occurred()) throw;
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *tb = PyException_GetTraceback(exc);
        PyObject *tb_arg = tb ? tb : Py_None;
        PyObject *suppressed = PyObject_Vectorcall(
            exit.get(), std::array<PyObject *, 4>{mgr, reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc, tb_arg}.data(),
            4, nullptr);
        Py_XDECREF(tb);
        if (!suppressed) {
            // An error of __exit__ replaces the body's error, which becomes its context.
            PyObject *exit_exc = PyErr_GetRaisedException();
            PyException_SetContext(exit_exc, exc);
            PyErr_SetRaisedException(exit_exc);
            throw;
        }
        const int truth = PyObject_IsTrue(suppressed);
        Py_DECREF(suppressed);
        if (truth < 0) {
            PyObject *e = PyErr_GetRaisedException();
            PyException_SetContext(e, exc);
            PyErr_SetRaisedException(e);
            throw;
        }
        if (truth) {
            Py_DECREF(exc);
            // A suppressed error: the statement completes without a result.
            if constexpr (std::is_void_v<decltype(body())>) {
                return;
            } else {
                return decltype(body())();
            }
        }
        PyErr_SetRaisedException(exc);
        throw;
    }
}

}  // namespace mirrel
