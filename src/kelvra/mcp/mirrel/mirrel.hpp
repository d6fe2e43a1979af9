// Internal declarations of kelvra.mcp.mirrel, shared by its source files.
#pragma once

#include "function.hpp"
#include "module_frame.hpp"
#include "system.hpp"
#include "with.hpp"

#include <type_traits>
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

// How often a file-system step is tried when its failure may be a moment's
// view of another client's change on a shared file system: a create that
// says "exists" while nothing is there, a file handle gone stale because the
// file was replaced between look-up and read.
constexpr int kFileSystemAttempts = 5;

// `path.mkdir(parents=True, exist_ok=True)`, then, when `tighten`,
// `path.chmod(owner_bits(true))`, with `path_now()` giving the path for each
// call.  When the mkdir says something other than a directory is there, or
// the chmod finds nothing, the directory is made again (bounded); the last
// error is raised.
template <class PathNow>
void make_directory(PathNow &&path_now, bool tighten);

// When the error being raised is an OSError for `err`, drop it and answer
// true (the caller tries again); otherwise leave it as it is.
bool drop_os_error(int err);

// `with self._locked(): body()`, or, when the fast paths' gate holds, the
// same lock taken directly (open and flock, without the file object).
template <class Body>
auto with_write_lock(PyObject *self, Body &&body) -> decltype(body());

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

// ---- directories and the write lock ------------------------------------------

template <class PathNow>
void make_directory(PathNow &&path_now, bool tighten) {
    for (int attempt = 1;; attempt++) {
        const bool last = attempt == kFileSystemAttempts;
        try {
            Ref path = path_now();
            kn::method_kw(path.get(), KN_ID("mkdir"), {}, {Py_True, Py_True}, KN_NAMES("parents", "exist_ok"));
        } catch (const kn::PyErrorSet &) {
            // "Exists" from a file system that does not show the directory.
            if (last || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            continue;
        }
        if (!tighten) return;
        try {
            Ref path = path_now();
            Ref bits = owner_bits(true);
            kn::method(path.get(), KN_ID("chmod"), bits.get());
            return;
        } catch (const kn::PyErrorSet &) {
            // Made (or reported as there) and gone again: make it again.
            if (last || !PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
            PyErr_Clear();
        }
    }
}

// The write lock taken directly: false when the gate does not hold or the
// lock file cannot be opened (the general path then takes it, or reports
// why it cannot); `fd` holds the locked descriptor.
bool take_write_lock(PyObject *self, kn::Fd &fd);

// Unlock and close; raises the failure of either (after closing).  With an
// error pending, that error stays the one raised, or becomes the context of
// the failure to unlock.
void release_write_lock(kn::Fd &fd);

template <class Body>
auto with_write_lock(PyObject *self, Body &&body) -> decltype(body()) {
    kn::Fd fd;
    if (!take_write_lock(self, fd)) {
        Ref lock = kn::method(self, KN_ID("_locked"));
        return with_block(lock.get(), std::forward<Body>(body));
    }
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            release_write_lock(fd);
        } else {
            auto result = body();
            release_write_lock(fd);
            return result;
        }
    } catch (const kn::PyErrorSet &) {
        release_write_lock(fd);  // closed already when the release itself failed
        throw;
    }
}

}  // namespace mirrel
