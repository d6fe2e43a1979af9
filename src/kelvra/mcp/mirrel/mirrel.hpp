// Internal declarations of kelvra.mcp.mirrel, shared by its source files.
#pragma once

#include "function.hpp"
#include "module_frame.hpp"
#include "with.hpp"

#include <utility>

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
    return kn::with_statement(mgr, std::forward<Body>(body));
}

}  // namespace mirrel
