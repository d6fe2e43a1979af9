// Credential directories: one owner-only directory per user below users_dir.
#include "fast_paths.hpp"
#include "mirrel.hpp"

namespace mirrel {

namespace {

using kn::Check;
using kn::Param;

// credential_dir(self, user_id) -> Path: users_dir / user_id, nothing touched.
Ref credential_dir(PyObject *const *args) {
    Ref users_dir = kn::attr(args[0], KN_ID("users_dir"));
    return kn::require(PyNumber_TrueDivide(users_dir.get(), args[1]));
}

// A user id must name exactly one entry directly inside users_dir, so that a
// hand-edited record can never steer a change of bits or a removal elsewhere.
void require_plain_id(PyObject *user_id) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(user_id);
    bool bad = n == 0 || PyUnicode_CompareWithASCIIString(user_id, ".") == 0 ||
               PyUnicode_CompareWithASCIIString(user_id, "..") == 0;
    for (Py_ssize_t i = 0; !bad && i < n; i++) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(user_id, i);
        bad = c == '/' || c == 0;
    }
    if (bad) {
        Ref repr = kn::require(PyObject_Repr(user_id));
        Ref prefix = kn::text("无效的 MCP 用户 ID: ");
        Ref msg = kn::require(PyUnicode_Concat(prefix.get(), repr.get()));
        PyErr_SetObject(PyExc_ValueError, msg.get());
        kn::fail();
    }
}

// _ensure_credential_dir(self, user_id) -> None: create with parents, then 700.
Ref ensure_credential_dir_body(PyObject *const *args) {
    ensure_credential_dir(args[0], args[1]);
    return Ref::borrow(Py_None);
}

// _remove_credential_dir(self, user_id) -> None: remove the tree bottom-up;
// links are removed, never followed; pipes, sockets and devices stay.
Ref remove_credential_dir(PyObject *const *args) {
    require_plain_id(args[1]);
    if (fast::remove_empty(args[0], args[1])) return Ref::borrow(Py_None);
    Ref path = kn::method(args[0], KN_ID("credential_dir"), args[1]);

    // A link standing at the credential path itself: remove the link alone.
    Ref is_link = kn::method(path.get(), KN_ID("is_symlink"));
    if (kn::truthy(is_link.get())) {
        kn::method(path.get(), KN_ID("unlink"));
        return Ref::borrow(Py_None);
    }

    Ref exists = kn::method(path.get(), KN_ID("exists"));
    if (!kn::truthy(exists.get())) return Ref::borrow(Py_None);

    Ref star = kn::text("*");
    Ref listing = kn::method(path.get(), KN_ID("rglob"), star.get());
    Ref sorted_fn = g(KN_ID("sorted"));
    Ref entries = kn::call_kw(sorted_fn.get(), {listing.get()}, {Py_True}, KN_NAMES("reverse"));
    Ref it = kn::require(PyObject_GetIter(entries.get()));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Ref is_file = kn::method(entry.get(), KN_ID("is_file"));
        bool unlink = kn::truthy(is_file.get());
        if (!unlink) {
            Ref is_symlink = kn::method(entry.get(), KN_ID("is_symlink"));
            unlink = kn::truthy(is_symlink.get());
        }
        if (unlink) {
            kn::method(entry.get(), KN_ID("unlink"));
            continue;
        }
        Ref is_dir = kn::method(entry.get(), KN_ID("is_dir"));
        if (kn::truthy(is_dir.get())) kn::method(entry.get(), KN_ID("rmdir"));
    }
    if (PyErr_Occurred()) kn::fail();
    kn::method(path.get(), KN_ID("rmdir"));
    return Ref::borrow(Py_None);
}

}  // namespace

void ensure_credential_dir(PyObject *self, PyObject *user_id) {
    require_plain_id(user_id);
    if (fast::ensure(self, user_id)) return;
    Ref path = kn::method(self, KN_ID("credential_dir"), user_id);
    make_directory([&] { return path; }, true);
}

namespace {

const Param user_id_params[] = {{"self"}, {"user_id", "str", Check::Str}};

}  // namespace

const kn::FuncSpec credential_dir_spec = {
    "credential_dir", "MCPMirrel.credential_dir", "返回指定用户的凭证隔离目录。", user_id_params, 2, "Path",
    Check::None, credential_dir,
};

const kn::FuncSpec ensure_credential_dir_spec = {
    "_ensure_credential_dir", "MCPMirrel._ensure_credential_dir", "创建并收紧用户凭证目录权限。", user_id_params, 2,
    "None", Check::None, ensure_credential_dir_body,
};

const kn::FuncSpec remove_credential_dir_spec = {
    "_remove_credential_dir", "MCPMirrel._remove_credential_dir", "删除用户凭证目录，避免残留可复用登录态。",
    user_id_params, 2, "None", Check::None, remove_credential_dir,
};

}  // namespace mirrel
