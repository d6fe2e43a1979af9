// Internal declarations of kelvra.mcp.mirrel, shared by its source files.
#pragma once

#include "function.hpp"
#include "module_frame.hpp"
#include "system.hpp"
#include "with.hpp"

#include <sys/types.h>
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

// The registry file or the lock file is not a regular file (a FIFO, a
// device, a socket, or, for the lock file, a link): neither is ever read
// or locked, as either would wait forever or read without end.  Raises
// OSError(EINVAL, "not a regular file", filename).
[[noreturn]] void raise_not_regular_file(PyObject *filename);

// For the general path, before it reads the registry or takes the lock:
// raise_not_regular_file when what stands at `path` (a path object of any
// class: the module's Path may be bound to a subclass, a caller may set one
// of its own) is a FIFO, a device or a socket, or, with `lock`, also a link.
// The look-up neither blocks nor follows a link for the lock; a missing file
// or another error is left to the general path's own calls.
void refuse_special_file(PyObject *path, bool lock);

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

// Ready the generator type behind `_locked`, and the list of held locks for
// forked children (module exec step).
void ready_lock_generator_type();

// Remember the fcntl.flock that the module body bound, if any (end of the
// module's exec step): a lock taken by it is one a save can check.
void capture_lock_originals(PyObject *ns);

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

// ---- the write lock held, for the check before a save's rename ---------------
//
// A lock on a shared file system can vanish under its holder: a file server
// that restarts forgets it, one that loses sight of a client drops it.  A
// writer paused meanwhile (a stopped process, a VM paused or migrated) would
// then rename its file over what another host wrote after taking the lock in
// turn.  A lock can also stop excluding anyone while it is still held: when
// the lock file is removed, renamed or replaced (an operator clearing a lock
// that looks stale, a restore, a sync tool), the next writer creates and
// locks a new file of that name.  So each writer that holds the lock
// registers it here, with the file it locked, and a save by the same instance
// asks, right before its rename, whether the lock is still held and whether
// the file at the lock file's name is still the one locked (see
// confirm_write_lock).  Entries live on the holder's stack or in the lock
// generator; the list is touched only under its own mutex (registry_file.cpp),
// and never allocates.
//
// A forked child has only the thread that forked: entries of other threads
// point into stacks it does not have.  The child starts with an empty list,
// and an entry made before the fork is never followed again (its generation
// is an older one): see forget_held_locks.

// The lock file as it was locked: its name, as the system calls take it, and
// the file the locked descriptor refers to.
struct LockFile {
    Ref name;  // bytes
    dev_t dev = 0;
    ino_t ino = 0;
    bool remote = false;  // on NFS: fenced by a write through the lock (see lock_lost), waited for by polling
};

struct HeldLock {
    PyObject *owner = nullptr;  // the MCPMirrel instance (borrowed: its holder keeps it alive)
    int fd = -1;                // the locked descriptor
    LockFile file;              // what it locked (without a name, only the lock is checked)
    bool lost = false;          // the check found the lock gone
    unsigned long generation = 0;
    HeldLock *prev = nullptr;
    HeldLock *next = nullptr;
    bool linked = false;
};

// Register `held` as the lock `owner` holds through `fd` on `file`;
// unregister (idempotent), answering whether a save found the lock lost.
void hold_lock(HeldLock &held, PyObject *owner, int fd, LockFile file);
bool unhold_lock(HeldLock &held);

// Registers for the lifetime of a scope.
struct HeldLockScope {
    HeldLock held;
    HeldLockScope(PyObject *owner, int fd, LockFile file) { hold_lock(held, owner, fd, std::move(file)); }
    ~HeldLockScope() { unhold_lock(held); }
    HeldLockScope(const HeldLockScope &) = delete;
    HeldLockScope &operator=(const HeldLockScope &) = delete;
};

// The write lock taken directly: false when the gate does not hold or the
// lock file cannot be opened (the general path then takes it, or reports
// why it cannot); `fd` holds the locked descriptor, `file` what it locked.
bool take_write_lock(PyObject *self, kn::Fd &fd, LockFile &file);

// Unlock and close; raises the failure of either (after closing).  With an
// error pending, that error stays the one raised, or becomes the context of
// the failure to unlock; a lock found lost (`lost`) cannot be released, and
// the error that says so stays the one raised.  Without an error pending,
// EBADFD from both (a lock the file server forgot, on a descriptor its
// client will not revive) is not a failure: nothing is left to release.
void release_write_lock(kn::Fd &fd, bool lost = false);

template <class Body>
auto with_write_lock(PyObject *self, Body &&body) -> decltype(body()) {
    kn::Fd fd;
    LockFile file;
    if (!take_write_lock(self, fd, file)) {
        Ref lock = kn::method(self, KN_ID("_locked"));
        return with_block(lock.get(), std::forward<Body>(body));
    }
    HeldLockScope scope(self, fd.get(), std::move(file));
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            unhold_lock(scope.held);
            release_write_lock(fd);
        } else {
            auto result = body();
            unhold_lock(scope.held);
            release_write_lock(fd);
            return result;
        }
    } catch (const kn::PyErrorSet &) {
        const bool lost = unhold_lock(scope.held);
        release_write_lock(fd, lost);  // closed already when the release itself failed
        throw;
    }
}

}  // namespace mirrel
