// Fast paths of the registry.  Each one is taken only while nothing that a
// caller may change has been changed (the module attributes it relies on are
// still the objects bound at import, the instance's class and methods are the
// module's own, paths are ordinary path objects); at the first sign of
// anything else it declines and the general path runs, producing the exact
// result or error.
#pragma once

#include "mirrel.hpp"

namespace mirrel::fast {

// Remember the objects bound at import (end of the module's exec step).
void capture_originals(PyObject *ns);

// normalize_api_key's algorithm on an exact str (no module names involved).
Ref normalize(PyObject *raw);

// hash_api_key on an exact str; false when the path is not applicable
// (nothing raised).
bool hash(PyObject *text, Ref &out);

// generate_api_key; false when not applicable (nothing raised).
bool generate(Ref &out);

// verify_api_key on a non-empty exact str; false when not applicable
// (nothing raised, nothing touched).  Errors after the decision propagate.
bool verify(PyObject *self, PyObject *api_key, Ref &out);

// The directory work of _ensure_credential_dir for an id already checked;
// false when not applicable (nothing raised; the general path then runs).
bool ensure(PyObject *self, PyObject *user_id);

// list_users; false when not applicable (nothing raised, nothing touched).
bool list_users(PyObject *self, Ref &out);

// _load; false when not applicable (nothing raised).
bool load(PyObject *self, Ref &out);

// The registry file's bytes for a change made on its text: the instance is
// plain and json.loads, json.dumps and the stat bits are those bound at
// import; false otherwise (nothing raised, nothing touched).
bool read_for_edit(PyObject *self, std::string &data);

// entry.get(key, default) with the exact semantics of the call, fast for
// plain dicts (default may be null: no default).
Ref get(PyObject *entry, PyObject *key, PyObject *default_value);

// json.dumps(users, ensure_ascii=False, indent=2) as UTF-8 bytes; false when
// not applicable (nothing raised).
bool serialise(PyObject *users, std::string &out);

}  // namespace mirrel::fast
