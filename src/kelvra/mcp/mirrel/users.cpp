// User records and their lifecycle: MCPUser.to_dict, listing, addition,
// removal, key rotation and the id generator.
#include "fast_paths.hpp"
#include "mirrel.hpp"
#include "text_edit.hpp"

#include <string_view>

namespace mirrel {

namespace {

using kn::Check;
using kn::Default;
using kn::Param;

Ref get(PyObject *entry, PyObject *key) { return fast::get(entry, key, nullptr); }

Ref get_or_empty(PyObject *entry, PyObject *key) {
    // `empty` must outlive the lookup, because fast::get receives the default as a bare pointer
    // and not as an owned reference.
    Ref empty = kn::require(PyUnicode_FromStringAndSize("", 0));
    return fast::get(entry, key, empty.get());
}

// Subscripts the entry as `entry[key]` does, so a dict without the key raises KeyError;
// get_or_empty is the lenient counterpart for optional members.
Ref item(PyObject *entry, PyObject *key) { return kn::require(PyObject_GetItem(entry, key)); }

Ref now_text() {
    Ref datetime = g(KN_ID("datetime"));
    Ref timezone = g(KN_ID("timezone"));
    Ref utc = kn::attr(timezone.get(), KN_ID("utc"));
    // Passing utc gives an aware datetime, so the ISO text carries its offset and ends in "+00:00"
    // instead of being a bare local time.
    Ref now = kn::method(datetime.get(), KN_ID("now"), utc.get());
    return kn::method(now.get(), KN_ID("isoformat"));
}

Ref credential_dir_text(PyObject *self, PyObject *user_id) {
    // Here credential_dir is a method called with the id; in to_dict the same name is a plain
    // attribute of the user object.
    Ref path = kn::method(self, KN_ID("credential_dir"), user_id);
    return kn::require(PyObject_Str(path.get()));
}

Ref new_dict(std::initializer_list<std::pair<PyObject *, PyObject *>> items) {
    Ref d = kn::require(PyDict_New());
    // PyDict_SetItem takes its own references, so callers keep ownership of what they pass and
    // must hold it until this returns. Insertion order is the order of the braces, which fixes the
    // key order of every dict built here; a repeated key would overwrite the earlier value.
    for (auto [k, v] : items) kn::check(PyDict_SetItem(d.get(), k, v));
    return d;
}

// Does `entry.get("user_id") == user_id` hold (ordinary comparison)?
bool has_id(PyObject *entry, PyObject *user_id) {
    Ref stored = get(entry, KN_ID("user_id"));
    Ref equal = kn::require(PyObject_RichCompare(stored.get(), user_id, Py_EQ));
    return kn::truthy(equal.get());
}

// MCPUser.to_dict(self) -> dict
Ref to_dict(PyObject *const *args) {
    PyObject *self = args[0];
    Ref user_id = kn::attr(self, KN_ID("user_id"));
    Ref description = kn::attr(self, KN_ID("description"));
    Ref created_at = kn::attr(self, KN_ID("created_at"));
    Ref credential_dir = kn::attr(self, KN_ID("credential_dir"));
    // The directory goes out as str(), so the dict holds text even when the attribute is a path
    // object.
    Ref credential_text = kn::require(PyObject_Str(credential_dir.get()));
    return new_dict({{KN_ID("user_id"), user_id.get()},
                     {KN_ID("description"), description.get()},
                     {KN_ID("created_at"), created_at.get()},
                     {KN_ID("credential_dir"), credential_text.get()}});
}

// list_users on a registry in the serialiser's form: the three texts of each
// user decoded from the file's text, no record built.  Null when a record
// has no user_id (the general path raises the exact error).
Ref users_of_text(const text_edit::Document &doc, const fast::UsersDir &u) {
    auto decode = [](std::string_view text) {
        return kn::require(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    };
    for (const auto &record : doc.records)
        if (!doc.find(record, "user_id")) return Ref();
    Ref result = kn::require(PyList_New(static_cast<Py_ssize_t>(doc.records.size())));
    Ref empty_text = kn::require(PyUnicode_FromStringAndSize("", 0));
    Py_ssize_t i = 0;
    for (const auto &record : doc.records) {
        Ref user_id = decode(*doc.find(record, "user_id"));
        const std::string_view *description = doc.find(record, "description");
        const std::string_view *created_at = doc.find(record, "created_at");
        Ref description_text = description ? decode(*description) : empty_text;
        Ref created_text = created_at ? decode(*created_at) : empty_text;
        PyList_SET_ITEM(result.get(), i++,
                        fast::listed_user(u, user_id.get(), description_text.get(), created_text.get()).release());
    }
    return result;
}

// list_users when the fast paths apply: from the text of a registry in the
// serialiser's form, else from its parsed records; false when not applicable
// (nothing touched).
bool list_plain(PyObject *self, Ref &out) {
    fast::UsersDir u;
    text_edit::Document doc;
    if (!fast::read_for_listing(self, u, doc.file)) return false;
    if (text_edit::recognise(doc)) {
        out = users_of_text(doc, u);
        return static_cast<bool>(out);
    }
    return fast::users_of_records(u, doc.file, out);
}

// list_users(self) -> list[MCPUser]
Ref list_users(PyObject *const *args) {
    PyObject *self = args[0];
    if (Ref fast; list_plain(self, fast)) return fast;
    Ref users = kn::method(self, KN_ID("_load"));
    Ref result = kn::require(PyList_New(0));
    Ref it = kn::require(PyObject_GetIter(users.get()));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Ref cls = g(KN_ID("MCPUser"));
        Ref user_id = item(entry.get(), KN_ID("user_id"));
        Ref description = get_or_empty(entry.get(), KN_ID("description"));
        Ref created_at = get_or_empty(entry.get(), KN_ID("created_at"));
        Ref user_id_again = item(entry.get(), KN_ID("user_id"));
        Ref credential_dir = kn::method(self, KN_ID("credential_dir"), user_id_again.get());
        Ref user = kn::call_kw(cls.get(), {}, {user_id.get(), description.get(), created_at.get(), credential_dir.get()},
                               KN_NAMES("user_id", "description", "created_at", "credential_dir"));
        kn::check(PyList_Append(result.get(), user.get()));
    }
    if (PyErr_Occurred()) kn::fail();
    return result;
}

// "u_" + 8 hex digits for which `taken` is false (the body of _new_user_id).
template <class Taken>
Ref fresh_user_id(Taken &&taken) {
    // The argument counts bytes: token_hex(4) gives 4 * 2 = 8 hex digits, so an id looks like
    // "u_09af31c2" and there are 2^32 of them.
    Ref four = kn::require(PyLong_FromLong(4));
    for (;;) {
        Ref secrets = g(KN_ID("secrets"));
        Ref token = kn::method(secrets.get(), KN_ID("token_hex"), four.get());
        // Formats as an f-string would, with an empty format spec; the result is a str, which the
        // %U below requires.
        Ref token_text = kn::require(PyObject_Format(token.get(), nullptr));
        Ref user_id = kn::require(PyUnicode_FromFormat("u_%U", token_text.get()));
        // The loop has no retry limit: it ends only when `taken` returns false or something
        // raises.
        if (!taken(user_id.get())) return user_id;
    }
}

// The general path's record of a new user, appended and saved.
void add_record(PyObject *self, PyObject *users, PyObject *user_id, PyObject *hash, PyObject *description,
                PyObject *now) {
    Ref record = new_dict({{KN_ID("user_id"), user_id},
                           {KN_ID("api_key_hash"), hash},
                           {KN_ID("description"), description},
                           {KN_ID("created_at"), now}});
    // `users` is changed in place and then saved whole, so the caller's list also holds the new
    // record afterwards.
    kn::method(users, KN_ID("append"), record.get());
    kn::method(self, KN_ID("_save"), users);
}

// add_user(self, description="") -> dict
Ref add_user(PyObject *const *args) {
    PyObject *self = args[0];
    PyObject *description = args[1];
    // Declared outside the lambda because the returned dict is built from them after the lock has
    // been released.
    Ref user_id, api_key, now;
    with_write_lock(self, [&] {
        // A registry in the serialiser's form gets the new record appended to
        // its text; the ids in use are read from the text.
        text_edit::Document doc;
        std::string quoted_description;
        // The description is tested first, so the registry is not read for a text edit that could
        // not be written anyway. Either test failing sends the whole operation down the general
        // path.
        if (text_edit::quoted(description, quoted_description) && text_edit::read(self, doc)) {
            // A new id is drawn once in a long while more than once: looking
            // it up among the records costs less than indexing them all.
            user_id = fresh_user_id([&](PyObject *candidate) {
                std::string_view text;
                return text_edit::utf8_of(candidate, text) && text_edit::id_in_use(doc, text);
            });
            // Key, time and hash are produced in the same order on both paths, which keeps the
            // calls made on `self` in step.
            api_key = kn::method(self, KN_ID("_new_api_key"));
            now = now_text();
            Ref hash = kn::method(self, KN_ID("hash_api_key"), api_key.get());
            std::string id_text, hash_text, now_json;
            // All three must be quotable before any text is edited. If one is not, the id, key,
            // time and hash already drawn are kept and only the storing switches to load, append
            // and save.
            if (text_edit::quoted(user_id.get(), id_text) && text_edit::quoted(hash.get(), hash_text) &&
                text_edit::quoted(now.get(), now_json)) {
                const std::string record = text_edit::record_of({{"user_id", id_text},
                                                                 {"api_key_hash", hash_text},
                                                                 {"description", quoted_description},
                                                                 {"created_at", now_json}});
                // doc.out receives the complete new registry text, which is then written in one
                // call; the record holds the hash of the key, not the key itself.
                text_edit::with_record_appended(doc, record, doc.out);
                text_edit::write_registry(self, doc.out.data(), static_cast<Py_ssize_t>(doc.out.size()));
            } else {
                Ref users = kn::method(self, KN_ID("_load"));
                add_record(self, users.get(), user_id.get(), hash.get(), description, now.get());
            }
        } else {
            Ref users = kn::method(self, KN_ID("_load"));
            user_id = kn::method(self, KN_ID("_new_user_id"), users.get());
            api_key = kn::method(self, KN_ID("_new_api_key"));
            now = now_text();
            Ref hash = kn::method(self, KN_ID("hash_api_key"), api_key.get());
            add_record(self, users.get(), user_id.get(), hash.get(), description, now.get());
        }
        // Runs after the registry has been written and still under the lock, so a failed write
        // leaves no directory created for a user who was not recorded.
        kn::method(self, KN_ID("_ensure_credential_dir"), user_id.get());
    });
    // If the lock swallows an exception raised in the lambda, control arrives here with some of
    // these still null. They must not reach new_dict, which would pass null to PyDict_SetItem.
    if (!user_id || !api_key || !now)
        kn::raise(PyExc_UnboundLocalError, "the write lock suppressed an error of add_user");
    Ref credential_text = credential_dir_text(self, user_id.get());
    // The plain key leaves through this dict alone, since the registry stores its hash; a caller
    // who drops it can only rotate.
    return new_dict({{KN_ID("user_id"), user_id.get()},
                     {KN_ID("api_key"), api_key.get()},
                     {KN_ID("description"), description},
                     {KN_ID("created_at"), now.get()},
                     {KN_ID("credential_dir"), credential_text.get()}});
}

// The records of a recognised registry that hold `user_id` (first match
// only when `first`); none when the id is not plain text.
std::vector<const text_edit::Record *> records_of(const text_edit::Document &doc, PyObject *user_id, bool first) {
    std::string_view wanted;
    // The result holds raw pointers to records, so `doc` has to outlive it and keep its records
    // unchanged while they are used.
    if (!text_edit::utf8_of(user_id, wanted)) return {};
    return text_edit::records_with_id(doc, wanted, first);
}

// remove_user(self, user_id, *, keep_credentials=False) -> bool
Ref remove_user(PyObject *const *args) {
    PyObject *self = args[0];
    PyObject *user_id = args[1];
    PyObject *keep_credentials = args[2];
    Ref result = with_write_lock(self, [&]() -> Ref {
        text_edit::Document doc;
        // Only an exact str may take the text path: a subclass can define its own comparison,
        // which matching on UTF-8 text would bypass but the general path honours.
        if (PyUnicode_CheckExact(user_id) && text_edit::read(self, doc)) {
            // `false` asks for every match, as the general path does: with ids a, b, a, removing a
            // leaves just b.
            const auto removed = records_of(doc, user_id, false);
            // Nothing matched, so neither the registry nor the credential directory is touched.
            if (removed.empty()) return Ref::borrow(Py_False);
            text_edit::without_records(doc, removed, doc.out);
            text_edit::write_registry(self, doc.out.data(), static_cast<Py_ssize_t>(doc.out.size()));
            // The directory goes only after the registry without the user has been written; if
            // that write raises, the credentials stay with the record that still exists.
            if (keep_credentials != Py_True) kn::method(self, KN_ID("_remove_credential_dir"), user_id);
            return Ref::borrow(Py_True);
        }
        Ref users = kn::method(self, KN_ID("_load"));
        Ref kept = kn::require(PyList_New(0));
        Ref it = kn::require(PyObject_GetIter(users.get()));
        while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
            Ref stored = get(entry.get(), KN_ID("user_id"));
            // Asks the stored value with `!=` and keeps the entry when the answer is true, so
            // duplicates of the id all drop out.
            Ref differs = kn::require(PyObject_RichCompare(stored.get(), user_id, Py_NE));
            if (kn::truthy(differs.get())) kn::check(PyList_Append(kept.get(), entry.get()));
        }
        if (PyErr_Occurred()) kn::fail();
        const Py_ssize_t before = PyObject_Length(users.get());
        if (before < 0) kn::fail();
        // Equal lengths mean no entry was dropped. With 3 records and 1 match, kept has 2 against
        // 3 and the save goes ahead.
        if (PyList_GET_SIZE(kept.get()) == before) return Ref::borrow(Py_False);
        kn::method(self, KN_ID("_save"), kept.get());
        if (keep_credentials != Py_True) kn::method(self, KN_ID("_remove_credential_dir"), user_id);
        return Ref::borrow(Py_True);
    });
    // Null means the lambda never returned, its error having been suppressed by the lock; the
    // caller then gets None instead of a bool.
    if (!result) return Ref::borrow(Py_None);
    return result;
}

// The general path of rotate_api_key once the records are loaded and the
// new key drawn: null when no record holds the id.
Ref rotate_loaded(PyObject *self, PyObject *user_id, PyObject *users, PyObject *api_key, PyObject *rotated_at) {
    Ref it = kn::require(PyObject_GetIter(users));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        // Only the first match is rotated, because the branch below returns; later duplicates keep
        // their old hash.
        if (!has_id(entry.get(), user_id)) continue;
        Ref hash = kn::method(self, KN_ID("hash_api_key"), api_key);
        // The entry is the same object that `users` holds, so setting its members here is enough
        // for _save(users) to store them.
        kn::check(PyObject_SetItem(entry.get(), KN_ID("api_key_hash"), hash.get()));
        kn::check(PyObject_SetItem(entry.get(), KN_ID("rotated_at"), rotated_at));
        kn::method(self, KN_ID("_save"), users);
        return Ref::borrow(Py_True);
    }
    if (PyErr_Occurred()) kn::fail();
    // Ends without a save, so the drawn key is simply discarded.
    return Ref();
}

// rotate_api_key(self, user_id) -> dict
Ref rotate_api_key(PyObject *const *args) {
    PyObject *self = args[0];
    PyObject *user_id = args[1];
    Ref result = with_write_lock(self, [&]() -> Ref {
        Ref rotated, api_key, rotated_at;
        text_edit::Document doc;
        if (PyUnicode_CheckExact(user_id) && text_edit::read(self, doc)) {
            // A registry in the serialiser's form: the matching record is
            // rewritten in the text, the others are copied as they stand.
            const auto match = records_of(doc, user_id, true);
            // Key and time are drawn before the match is examined, because the general path also
            // draws them before rotate_loaded searches. An unknown id therefore costs an unused
            // key on both paths.
            api_key = kn::method(self, KN_ID("_new_api_key"));
            rotated_at = now_text();
            if (match.empty()) return Ref();
            Ref hash = kn::method(self, KN_ID("hash_api_key"), api_key.get());
            std::string hash_text, rotated_text;
            if (text_edit::quoted(hash.get(), hash_text) && text_edit::quoted(rotated_at.get(), rotated_text)) {
                const text_edit::Record &record = *match.front();
                // Both members are set in one edit of the record's text, and that text then
                // replaces the old record in the document.
                const std::string changed =
                    text_edit::with_members(doc, record, {{"api_key_hash", hash_text}, {"rotated_at", rotated_text}});
                text_edit::with_record_replaced(doc, record, changed, doc.out);
                text_edit::write_registry(self, doc.out.data(), static_cast<Py_ssize_t>(doc.out.size()));
                rotated = Ref::borrow(Py_True);
            } else {
                // Quoting failed, so the records are loaded and changed as objects, still with the
                // key and time drawn above.
                Ref users = kn::method(self, KN_ID("_load"));
                rotated = rotate_loaded(self, user_id, users.get(), api_key.get(), rotated_at.get());
            }
        } else {
            Ref users = kn::method(self, KN_ID("_load"));
            api_key = kn::method(self, KN_ID("_new_api_key"));
            rotated_at = now_text();
            rotated = rotate_loaded(self, user_id, users.get(), api_key.get(), rotated_at.get());
        }
        // A null here is passed out of the lock and becomes the ValueError at the end of the
        // function.
        if (!rotated) return Ref();
        Ref credential_text = credential_dir_text(self, user_id);
        return new_dict({{KN_ID("user_id"), user_id},
                         {KN_ID("api_key"), api_key.get()},
                         {KN_ID("rotated_at"), rotated_at.get()},
                         {KN_ID("credential_dir"), credential_text.get()}});
    });
    if (result) return result;
    // The format of PyUnicode_FromFormat must be ASCII: join the texts instead.
    Ref prefix = kn::text("未找到 MCP 用户: ");
    // PyUnicode_Concat needs str on both sides, which the Check::Str on user_id provides for.
    Ref msg = kn::require(PyUnicode_Concat(prefix.get(), user_id));
    PyErr_SetObject(PyExc_ValueError, msg.get());
    kn::fail();
}

// _new_user_id(self, users) -> str: "u_" + 8 hex digits not among the records.
Ref new_user_id(PyObject *const *args) {
    PyObject *users = args[1];
    Ref existing = kn::require(PySet_New(nullptr));
    Ref it = kn::require(PyObject_GetIter(users));
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Ref stored = get(entry.get(), KN_ID("user_id"));
        // Ids are compared as text: a stored number 7 blocks "7", and an unhashable value cannot
        // make the set insertion fail.
        Ref as_text = kn::require(PyObject_Str(stored.get()));
        kn::check(PySet_Add(existing.get(), as_text.get()));
    }
    if (PyErr_Occurred()) kn::fail();
    // PySet_Contains answers 1, 0 or -1 for an error; kn::check deals with the -1 before the
    // comparison with 0.
    return fresh_user_id([&](PyObject *candidate) { return kn::check(PySet_Contains(existing.get(), candidate)) != 0; });
}

// The position in each array is the index the body reads from `args`, so reordering entries means
// changing the bodies too.
const Param self_param[] = {{"self"}};
const Param add_user_params[] = {{"self"}, {"description", "str", Check::Str, Default::EmptyText}};
// The trailing `true` marks keep_credentials as keyword-only, matching the `*` in the signature.
const Param remove_user_params[] = {{"self"},
                                    {"user_id", "str", Check::Str},
                                    {"keep_credentials", "bool", Check::Bool, Default::False, true}};
const Param user_id_params[] = {{"self"}, {"user_id", "str", Check::Str}};
const Param users_params[] = {{"self"}, {"users", "list[dict]", Check::List}};

}  // namespace

// In each spec the number after the parameter array is that array's length and has to change with
// it.
const kn::FuncSpec to_dict_spec = {
    "to_dict", "MCPUser.to_dict", "转换为对外展示的 JSON 结构，不包含 API Key 哈希。", self_param, 1, "dict", Check::None,
    to_dict,
};

const kn::FuncSpec list_users_spec = {
    "list_users", "MCPMirrel.list_users", "列出所有 MCP 用户，不返回 API Key 哈希。", self_param, 1, "list[MCPUser]",
    Check::None, list_users,
};

const kn::FuncSpec add_user_spec = {
    "add_user", "MCPMirrel.add_user", "创建 MCP 用户，并返回只展示一次的明文 API Key。", add_user_params, 2, "dict",
    Check::None, add_user,
};

const kn::FuncSpec remove_user_spec = {
    "remove_user", "MCPMirrel.remove_user", "删除 MCP 用户，默认同步删除该用户的隔离凭证目录。", remove_user_params, 3,
    "bool", Check::None, remove_user,
};

const kn::FuncSpec rotate_api_key_spec = {
    "rotate_api_key", "MCPMirrel.rotate_api_key", "轮换指定用户的 API Key，返回新 Key 明文。", user_id_params, 2,
    "dict", Check::None, rotate_api_key,
};

// The one spec here with a return check: the id must come back as a str.
const kn::FuncSpec new_user_id_spec = {
    "_new_user_id", "MCPMirrel._new_user_id", "生成不冲突的短用户 ID。", users_params, 2, "str", Check::Str,
    new_user_id,
};

}  // namespace mirrel
