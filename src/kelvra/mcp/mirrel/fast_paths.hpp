// Fast paths of the registry.  Each one is a second implementation of what
// the general path does, taken only while the gate (gate.hpp: run once per
// call) shows that nothing a caller may change has been changed: the names
// they rely on are bound to the objects bound at import, the classes involved
// are unchanged, the instance is a plain MCPMirrel.  Otherwise they decline
// and the general path runs, producing the exact result or error.
//
// "false when not applicable" below means nothing was done and nothing is
// raised.  Errors raised by Python code a fast path runs (the path class's
// own __fspath__) propagate as the general path would let them, as do
// failures to allocate.
#pragma once

#include "mirrel.hpp"

#include <memory>
#include <string>

namespace mirrel::fast {

// A file's bytes, read whole.  A buffer large enough is reused by the next read.
struct FileBytes {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t size = 0;
    const char *data() const { return bytes.get(); }
};

// The file-system bytes of an ordinary path object (of the concrete path
// class, naming no NUL); false when it is not one.
bool plain_path(PyObject *path, Ref &encoded);

// normalize_api_key's algorithm on an exact str (no module names involved).
Ref normalize(PyObject *raw);

// hash_api_key on an exact str; false when not applicable.
bool hash(PyObject *text, Ref &out);

// generate_api_key; false when not applicable.
bool generate(Ref &out);

// verify_api_key on a non-empty exact str; false when not applicable
// (nothing touched).  Errors after the decision propagate.
bool verify(PyObject *self, PyObject *api_key, Ref &out);

// The directory work of _ensure_credential_dir for an id already checked;
// false when not applicable (the general path then runs).
bool ensure(PyObject *self, PyObject *user_id);

// _remove_credential_dir's work for an id already checked, when the
// directory is empty or missing; false when not applicable or anything else
// stands there (the general path then runs).
bool remove_empty(PyObject *self, PyObject *user_id);

// Does the gate hold for a save by `self` to `temp` (both paths ordinary)?
bool plain_save(PyObject *self, PyObject *temp);

// The gate for taking the write lock directly: fcntl's flock in place, and
// self.lock_path an ordinary path, whose file-system bytes go to `encoded`.
bool plain_lock_path(PyObject *self, Ref &encoded);

// users_dir of a plain registry: an ordinary path whose raw segments are
// plain texts, each user's credential directory being users_dir / user_id.
struct UsersDir {
    Ref dir;
    Ref raw_paths;
    Ref fs;  // its file-system text
};

// What list_users reads, when its fast paths apply (the gate of a reader,
// MCPUser made as object.__new__ makes it, users_dir plain): users_dir into
// `u`, the registry file's bytes into `data`; false when not applicable
// (nothing touched).
bool read_for_listing(PyObject *self, UsersDir &u, FileBytes &data);

// The MCPUser list_users makes of one record (exact str texts), its
// credential directory users_dir / user_id.
Ref listed_user(const UsersDir &u, PyObject *user_id, PyObject *description, PyObject *created_at);

// list_users from the registry's bytes `data` (read by read_for_listing),
// parsed as _load parses them; false when not applicable.
bool users_of_records(const UsersDir &u, const FileBytes &data, Ref &out);

// _load; false when not applicable.
bool load(PyObject *self, Ref &out);

// The registry file's bytes for a change made on its text, when the gate of
// the fast paths holds for `self`; false otherwise (nothing touched).
bool read_for_edit(PyObject *self, FileBytes &data);

// entry.get(key, default) with the exact semantics of the call, fast for
// plain dicts (default may be null: no default).
Ref get(PyObject *entry, PyObject *key, PyObject *default_value);

// json.dumps(users, ensure_ascii=False, indent=2) as UTF-8 bytes; false when
// not applicable.
bool serialise(PyObject *users, std::string &out);

}  // namespace mirrel::fast
