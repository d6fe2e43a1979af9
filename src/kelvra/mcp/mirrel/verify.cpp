// Key verification: a presented key (bare or "Bearer ...") to its MCPUser.
#include "fast_paths.hpp"
#include "mirrel.hpp"

namespace mirrel {

namespace {

using kn::Check;
using kn::Param;

Ref get_or_empty(PyObject *entry, PyObject *key) {
    Ref empty = kn::require(PyUnicode_FromStringAndSize("", 0));
    return fast::get(entry, key, empty.get());
}

// An exact str passes through untouched; anything else, str subclasses included, is converted with
// str().
Ref as_text(Ref value) {
    if (PyUnicode_CheckExact(value.get())) return value;
    return kn::require(PyObject_Str(value.get()));
}

// verify_api_key(self, api_key: str | None) -> MCPUser | None
Ref verify_api_key(PyObject *const *args) {
    PyObject *self = args[0];
    PyObject *api_key = args[1];
    // None is tested first because PyUnicode_GET_LENGTH is valid only on a str. An empty key is
    // refused before any hashing or loading.
    if (api_key == Py_None || PyUnicode_GET_LENGTH(api_key) == 0) return Ref::borrow(Py_None);
    // Without an answer from the fast path, the search below decides.
    if (Ref fast; fast::verify(self, api_key, fast)) return fast;

    Ref normalized = kn::method(self, KN_ID("normalize_api_key"), api_key);
    // The registry stores hashes, so the normalized key is hashed once and compared with each
    // record.
    Ref expected = kn::method(self, KN_ID("hash_api_key"), normalized.get());
    Ref users = kn::method(self, KN_ID("_load"));
    Ref it = kn::require(PyObject_GetIter(users.get()));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Ref stored = as_text(get_or_empty(entry.get(), KN_ID("api_key_hash")));
        Ref hmac = g(KN_ID("hmac"));
        // compare_digest is used instead of `==` so that timing does not show how far two hashes
        // agree.
        Ref same = kn::method(hmac.get(), KN_ID("compare_digest"), stored.get(), expected.get());
        if (!kn::truthy(same.get())) continue;

        Ref user_id = as_text(kn::require(PyObject_GetItem(entry.get(), KN_ID("user_id"))));
        // The first match wins; its directory is ensured before the user object is built, so a
        // failure here raises and returns no user.
        kn::method(self, KN_ID("_ensure_credential_dir"), user_id.get());
        Ref cls = g(KN_ID("MCPUser"));
        Ref description = get_or_empty(entry.get(), KN_ID("description"));
        Ref created_at = get_or_empty(entry.get(), KN_ID("created_at"));
        Ref credential_dir = kn::method(self, KN_ID("credential_dir"), user_id.get());
        return kn::call_kw(cls.get(), {}, {user_id.get(), description.get(), created_at.get(), credential_dir.get()},
                           KN_NAMES("user_id", "description", "created_at", "credential_dir"));
    }
    // Separates an iteration error from a finished search, which yields None.
    if (PyErr_Occurred()) kn::fail();
    return Ref::borrow(Py_None);
}

const Param params[] = {{"self"}, {"api_key", "str | None", Check::StrOrNone}};

}  // namespace

const kn::FuncSpec verify_api_key_spec = {
    "verify_api_key", "MCPMirrel.verify_api_key", "校验 API Key，成功时返回对应 MCP 用户。", params, 2, "MCPUser | None",
    Check::None, verify_api_key,
};

}  // namespace mirrel
