// Fast paths of the registry (see fast_paths.hpp for when they apply).
#include "fast_paths.hpp"

#include "json_fast.hpp"
#include "sha256.hpp"
#include "text_edit.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mirrel::fast {

namespace {

struct Originals {
    PyObject *json = nullptr;
    PyObject *json_loads = nullptr;
    PyObject *json_dumps = nullptr;
    PyObject *nan = nullptr;  // the standard decoder's constants
    PyObject *pos_inf = nullptr;
    PyObject *neg_inf = nullptr;
    PyObject *hmac = nullptr;
    PyObject *compare_digest = nullptr;
    PyObject *hashlib = nullptr;
    PyObject *sha256 = nullptr;
    PyObject *secrets = nullptr;
    PyObject *choice = nullptr;
    PyObject *stat = nullptr;
    PyObject *s_irusr = nullptr;
    PyObject *s_iwusr = nullptr;
    PyObject *s_ixusr = nullptr;
    PyObject *registry_class = nullptr;  // MCPMirrel
    PyObject *user_class = nullptr;      // MCPUser
    unsigned int user_tag = 0;
    unsigned int path_tag = 0;
    PyObject *path_type = nullptr;       // the concrete class of Path objects
    PyObject *methods = nullptr;         // {name: function} of MCPMirrel as created
    unsigned int class_tag = 0;
    bool ready = false;
};

Originals o;

PyObject *module_value(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(frame().dict, name);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;  // borrowed
}

PyObject *attribute_value(PyObject *module, PyObject *name) {
    if (!module || !PyModule_CheckExact(module)) return nullptr;
    PyObject *d = PyModule_GetDict(module);
    PyObject *v = d ? PyDict_GetItemWithError(d, name) : nullptr;
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;  // borrowed
}

bool still(PyObject *name, PyObject *original) { return original && module_value(name) == original; }

bool still_attr(PyObject *module_name, PyObject *module, PyObject *name, PyObject *original) {
    return still(module_name, module) && attribute_value(module, name) == original;
}

// The class of `self` is the module's MCPMirrel, unchanged since import.
bool class_unchanged(PyObject *self) {
    if (!o.ready || reinterpret_cast<PyObject *>(Py_TYPE(self)) != o.registry_class) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(o.registry_class);
    if (type->tp_version_tag != 0 && type->tp_version_tag == o.class_tag) return true;
    // The class was touched: still ours if every method is the original object.
    PyObject *name;
    PyObject *fn;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o.methods, &pos, &name, &fn)) {
        PyObject *now = PyDict_GetItemWithError(type->tp_dict, name);
        if (now != fn) {
            if (PyErr_Occurred()) PyErr_Clear();
            return false;
        }
    }
    if (!PyUnstable_Type_AssignVersionTag(type)) return false;
    o.class_tag = type->tp_version_tag;
    return true;
}

// No instance attribute shadows a method (an attribute of the instance
// takes the place of the class's function on lookup).
bool instance_plain(PyObject *self) {
    PyObject *d = PyObject_GenericGetDict(self, nullptr);
    if (!d) {
        PyErr_Clear();
        return false;
    }
    bool plain = true;
    PyObject *name;
    PyObject *value;
    Py_ssize_t pos = 0;
    while (plain && PyDict_Next(d, &pos, &name, &value)) {
        const int shadows = PyDict_Contains(o.methods, name);
        if (shadows != 0) plain = false;
        if (shadows < 0) PyErr_Clear();
    }
    Py_DECREF(d);
    return plain;
}

bool self_plain(PyObject *self) { return class_unchanged(self) && instance_plain(self); }

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

// str.strip() of s[from:].
Ref strip_from(PyObject *s, Py_ssize_t from) {
    Py_ssize_t i = from;
    Py_ssize_t j = PyUnicode_GET_LENGTH(s);
    while (i < j && is_space(PyUnicode_READ_CHAR(s, i))) i++;
    while (j > i && is_space(PyUnicode_READ_CHAR(s, j - 1))) j--;
    return kn::require(PyUnicode_Substring(s, i, j));
}

// Does the text start with "bearer " in any letter case?  Only ASCII letters
// lower-case to the letters of "bearer", so a character-wise test is exact.
bool bearer_prefix(PyObject *s) {
    static const char word[] = "bearer ";
    if (PyUnicode_GET_LENGTH(s) < 7) return false;
    for (Py_ssize_t i = 0; i < 7; i++) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<Py_UCS4>(word[i])) return false;
    }
    return true;
}

void hash_bytes(const char *data, size_t size, char out[71]) {
    std::memcpy(out, "sha256:", 7);
    sha256::hex_digest(data, size, out + 7);
}

bool hashing_plain() {
    return still_attr(KN_ID("hashlib"), o.hashlib, KN_ID("sha256"), o.sha256);
}

// Read a whole file; false on any failure (nothing raised).
bool read_file(const char *path, std::string &out) {
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            out.resize(static_cast<size_t>(st.st_size) + 1);
            size_t done = 0;
            ok = true;
            for (;;) {
                if (done == out.size()) out.resize(out.size() * 2 + 4096);
                const ssize_t n = ::read(fd, &out[done], out.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    break;
                }
                if (n == 0) break;
                done += static_cast<size_t>(n);
            }
            out.resize(done);
        }
        ::close(fd);
    }
    Py_END_ALLOW_THREADS
    return ok;
}

// The file-system text of an ordinary path object, or false.
bool plain_path(PyObject *path, Ref &encoded) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(path)) != o.path_type) return false;
    PyObject *fs = PyOS_FSPath(path);
    if (!fs) {
        PyErr_Clear();
        return false;
    }
    Ref fs_ref = Ref::steal(fs);
    if (!PyUnicode_CheckExact(fs)) return false;
    PyObject *b = PyUnicode_EncodeFSDefault(fs);
    if (!b) {
        PyErr_Clear();
        return false;
    }
    encoded = Ref::steal(b);
    return std::strlen(PyBytes_AS_STRING(b)) == static_cast<size_t>(PyBytes_GET_SIZE(b));
}

// The bytes of the registry file at self.path, when that is an ordinary
// path; false on anything else (nothing raised).
bool read_registry(PyObject *self, std::string &data) {
    Ref path = Ref::steal(PyObject_GetAttr(self, KN_ID("path")));
    if (!path) {
        PyErr_Clear();
        return false;
    }
    Ref encoded;
    if (!plain_path(path.get(), encoded)) return false;
    return read_file(PyBytes_AS_STRING(encoded.get()), data);
}

bool random_bytes(void *buf, size_t size) {
    auto *p = static_cast<unsigned char *>(buf);
    while (size) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void capture_originals(PyObject *ns) {
    auto keep = [&](PyObject *v) {
        if (!v) kn::fail();
        Py_INCREF(v);
        return v;
    };
    auto get = [&](const char *name) {
        PyObject *v = PyDict_GetItemString(ns, name);
        if (!v) kn::raise_format(PyExc_SystemError, "module name %s missing", name);
        return v;
    };
    o.json = keep(get("json"));
    o.json_loads = kn::attr(o.json, KN_ID("loads")).release();
    o.json_dumps = kn::attr(o.json, KN_ID("dumps")).release();
    {
        Ref decoder = kn::import("json.decoder");
        o.nan = kn::attr(decoder.get(), KN_ID("NaN")).release();
        o.pos_inf = kn::attr(decoder.get(), KN_ID("PosInf")).release();
        o.neg_inf = kn::attr(decoder.get(), KN_ID("NegInf")).release();
    }
    o.hmac = keep(get("hmac"));
    o.compare_digest = kn::attr(o.hmac, KN_ID("compare_digest")).release();
    o.hashlib = keep(get("hashlib"));
    o.sha256 = kn::attr(o.hashlib, KN_ID("sha256")).release();
    o.secrets = keep(get("secrets"));
    o.choice = kn::attr(o.secrets, KN_ID("choice")).release();
    o.stat = keep(get("stat"));
    o.s_irusr = kn::attr(o.stat, KN_ID("S_IRUSR")).release();
    o.s_iwusr = kn::attr(o.stat, KN_ID("S_IWUSR")).release();
    o.s_ixusr = kn::attr(o.stat, KN_ID("S_IXUSR")).release();
    o.registry_class = keep(get("MCPMirrel"));
    o.user_class = keep(get("MCPUser"));
    {
        auto *user_type = reinterpret_cast<PyTypeObject *>(o.user_class);
        if (PyType_Check(o.user_class) && user_type->tp_new == PyBaseObject_Type.tp_new &&
            PyUnstable_Type_AssignVersionTag(user_type))
            o.user_tag = user_type->tp_version_tag;
    }
    Ref dot = kn::text(".");
    Ref sample = kn::call1(get("Path"), dot.get());
    o.path_type = keep(reinterpret_cast<PyObject *>(Py_TYPE(sample.get())));
    if (PyUnstable_Type_AssignVersionTag(Py_TYPE(sample.get()))) o.path_tag = Py_TYPE(sample.get())->tp_version_tag;
    o.methods = kn::require(PyDict_Copy(reinterpret_cast<PyTypeObject *>(o.registry_class)->tp_dict)).release();
    auto *type = reinterpret_cast<PyTypeObject *>(o.registry_class);
    if (PyUnstable_Type_AssignVersionTag(type)) o.class_tag = type->tp_version_tag;
    o.ready = true;
}

Ref normalize(PyObject *raw) {
    Ref value = strip_from(raw, 0);
    if (bearer_prefix(value.get())) value = strip_from(value.get(), 7);
    return value;
}

bool hash(PyObject *text, Ref &out) {
    if (!hashing_plain()) return false;
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    if (!utf8) {
        PyErr_Clear();  // not encodable: the general path raises the error
        return false;
    }
    char digest[71];
    hash_bytes(utf8, static_cast<size_t>(n), digest);
    out = kn::require(PyUnicode_FromStringAndSize(digest, 71));
    return true;
}

bool generate(Ref &out) {
    if (!still_attr(KN_ID("secrets"), o.secrets, KN_ID("choice"), o.choice)) return false;
    PyObject *letters = module_value(KN_ID("ascii_letters"));
    PyObject *digits = module_value(KN_ID("digits"));
    PyObject *length = module_value(KN_ID("API_KEY_RANDOM_LENGTH"));
    PyObject *prefix = module_value(KN_ID("API_KEY_PREFIX"));
    if (!letters || !digits || !length || !prefix) return false;
    if (!PyUnicode_CheckExact(letters) || !PyUnicode_CheckExact(digits) || !PyUnicode_CheckExact(prefix) ||
        !PyLong_CheckExact(length))
        return false;
    const long n = PyLong_AsLong(length);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (n > (1 << 16)) return false;
    const Py_ssize_t count = n > 0 ? n : 0;
    const Py_ssize_t nl = PyUnicode_GET_LENGTH(letters);
    const Py_ssize_t nd = PyUnicode_GET_LENGTH(digits);
    const Py_ssize_t m = nl + nd;
    if (m == 0 && count > 0) return false;  // the general path raises for an empty alphabet

    std::vector<Py_UCS4> chars(static_cast<size_t>(count));
    if (count) {
        // Uniform draws by rejection: 32-bit values below the largest multiple of m.
        const uint64_t range = uint64_t(1) << 32;
        const uint64_t limit = range - range % static_cast<uint64_t>(m);
        std::vector<uint32_t> pool(static_cast<size_t>(count) + 8);
        size_t used = pool.size();
        for (Py_ssize_t i = 0; i < count;) {
            if (used == pool.size()) {
                if (!random_bytes(pool.data(), pool.size() * sizeof(uint32_t))) return false;
                used = 0;
            }
            const uint32_t r = pool[used++];
            if (r >= limit) continue;
            const Py_ssize_t k = static_cast<Py_ssize_t>(r % static_cast<uint64_t>(m));
            chars[static_cast<size_t>(i++)] = k < nl ? PyUnicode_READ_CHAR(letters, k) : PyUnicode_READ_CHAR(digits, k - nl);
        }
    }
    Ref random_part = kn::require(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), count));
    out = kn::require(PyUnicode_Concat(prefix, random_part.get()));
    return true;
}

namespace {

bool tag_unchanged(PyObject *type, unsigned int tag) {
    return tag != 0 && reinterpret_cast<PyTypeObject *>(type)->tp_version_tag == tag;
}

// users_dir / user_id, made as the path class makes it: a new path object
// whose raw segments are those of users_dir followed by the id.
Ref join(PyObject *users_dir, PyObject *raw_paths, PyObject *user_id) {
    const Py_ssize_t n = PyList_GET_SIZE(raw_paths);
    Ref segments = kn::require(PyList_New(n + 1));
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(segments.get(), i, Py_NewRef(PyList_GET_ITEM(raw_paths, i)));
    PyList_SET_ITEM(segments.get(), n, Py_NewRef(user_id));
    Ref empty = kn::require(PyTuple_New(0));
    PyTypeObject *type = Py_TYPE(users_dir);
    Ref path = kn::require(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    kn::check(PyObject_GenericSetAttr(path.get(), KN_ID("_raw_paths"), segments.get()));
    return path;
}


// users_dir of a plain instance, when it is an ordinary path whose raw
// segments are plain texts; `fs` is its file-system text.
struct UsersDir {
    Ref dir;
    Ref raw_paths;
    Ref fs;
};

bool plain_users_dir(PyObject *self, UsersDir &u) {
    u.dir = Ref::steal(PyObject_GetAttr(self, KN_ID("users_dir")));
    if (!u.dir) {
        PyErr_Clear();
        return false;
    }
    if (reinterpret_cast<PyObject *>(Py_TYPE(u.dir.get())) != o.path_type || !tag_unchanged(o.path_type, o.path_tag))
        return false;
    u.raw_paths = Ref::steal(PyObject_GetAttr(u.dir.get(), KN_ID("_raw_paths")));
    if (!u.raw_paths) {
        PyErr_Clear();
        return false;
    }
    if (!PyList_CheckExact(u.raw_paths.get())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(u.raw_paths.get()); i++)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(u.raw_paths.get(), i))) return false;
    return plain_path(u.dir.get(), u.fs);
}

// MCPUser as bound now, when it is the class made at import, unchanged.
PyTypeObject *plain_user_class() {
    PyObject *cls = module_value(KN_ID("MCPUser"));
    if (!cls || cls != o.user_class || !tag_unchanged(cls, o.user_tag)) return nullptr;
    return reinterpret_cast<PyTypeObject *>(cls);
}

// What the frozen dataclass's __init__ does: object.__setattr__ per field.
Ref make_user(PyTypeObject *type, PyObject *user_id, PyObject *description, PyObject *created_at,
              PyObject *credential_dir) {
    Ref no_args = kn::require(PyTuple_New(0));
    Ref user = kn::require(PyBaseObject_Type.tp_new(type, no_args.get(), nullptr));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("user_id"), user_id));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("description"), description));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("created_at"), created_at));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("credential_dir"), credential_dir));
    return user;
}

// The module's stat constants are the ones bound at import.
bool owner_bits_plain() {
    PyObject *stat = module_value(KN_ID("stat"));
    return stat && stat == o.stat && attribute_value(stat, KN_ID("S_IRUSR")) == o.s_irusr &&
           attribute_value(stat, KN_ID("S_IWUSR")) == o.s_iwusr && attribute_value(stat, KN_ID("S_IXUSR")) == o.s_ixusr;
}

}  // namespace

bool ensure(PyObject *self, PyObject *user_id) {
    if (!self_plain(self) || !owner_bits_plain()) return false;
    UsersDir u;
    if (!plain_users_dir(self, u)) return false;
    PyObject *id_bytes = PyUnicode_EncodeFSDefault(user_id);
    if (!id_bytes) {
        PyErr_Clear();
        return false;
    }
    Ref id_ref = Ref::steal(id_bytes);
    std::string path(PyBytes_AS_STRING(u.fs.get()), static_cast<size_t>(PyBytes_GET_SIZE(u.fs.get())));
    path += '/';
    path.append(PyBytes_AS_STRING(id_bytes), static_cast<size_t>(PyBytes_GET_SIZE(id_bytes)));
    // Any surprise (a missing parent, a file in the way, a refused change of
    // bits) is left to the general path, which raises the exact error.
    if (::mkdir(path.c_str(), 0777) != 0) {
        struct stat st;
        if (errno != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return ::chmod(path.c_str(), S_IRWXU) == 0;
}

namespace {

// The registry text last verified in this process, and its index.
struct VerifiedText {
    std::string data;
    json_fast::HashIndex index;
};

VerifiedText &last_verified() {
    static VerifiedText last;  // holds no Python object
    return last;
}

}  // namespace

bool verify(PyObject *self, PyObject *api_key, Ref &out) {
    if (!self_plain(self)) return false;
    if (!still_attr(KN_ID("json"), o.json, KN_ID("loads"), o.json_loads)) return false;
    if (!still_attr(KN_ID("hmac"), o.hmac, KN_ID("compare_digest"), o.compare_digest)) return false;
    if (!hashing_plain()) return false;

    Ref normalized = normalize(api_key);
    Py_ssize_t key_size = 0;
    const char *key = PyUnicode_AsUTF8AndSize(normalized.get(), &key_size);
    if (!key) {
        PyErr_Clear();
        return false;
    }
    char expected[71];
    hash_bytes(key, static_cast<size_t>(key_size), expected);

    std::string fresh;
    if (!read_registry(self, fresh)) return false;
    // Validation depends on the bytes alone: the same bytes as last time (a
    // registry changes rarely, and is verified on every request) are judged
    // by one comparison instead of a second scan.
    VerifiedText &last = last_verified();
    if (fresh.size() != last.data.size() || std::memcmp(fresh.data(), last.data.data(), fresh.size()) != 0) {
        last.index = json_fast::index_hashes(fresh.data(), fresh.size());
        last.data.swap(fresh);
    }
    const std::string &data = last.data;

    const json_fast::HashScan scan = json_fast::find_in_index(last.index, data.data(), expected, sizeof expected);
    if (scan.outcome == json_fast::Scan::Fallback) return false;
    if (scan.outcome == json_fast::Scan::NoMatch) {
        out = Ref::borrow(Py_None);
        return true;
    }

    // From here on the answer is decided: build it as the general path does.
    // The matching entry, parsed alone: the same object the whole document
    // would have given for it (it has been validated already).
    Ref entry = Ref::steal(json_fast::parse(data.data() + scan.entry_begin, scan.entry_end - scan.entry_begin, o.nan,
                                            o.pos_inf, o.neg_inf));
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        kn::fail();
    }
    Ref user_id = kn::require(PyObject_GetItem(entry.get(), KN_ID("user_id")));
    if (!PyUnicode_CheckExact(user_id.get())) user_id = kn::require(PyObject_Str(user_id.get()));
    ensure_credential_dir(self, user_id.get());
    PyTypeObject *plain_cls = plain_user_class();
    Ref cls = plain_cls ? Ref::borrow(reinterpret_cast<PyObject *>(plain_cls)) : g(KN_ID("MCPUser"));
    Ref empty = kn::require(PyUnicode_FromStringAndSize("", 0));
    Ref description = get(entry.get(), KN_ID("description"), empty.get());
    Ref created_at = get(entry.get(), KN_ID("created_at"), empty.get());
    UsersDir u;
    Ref credential_dir = plain_users_dir(self, u) ? join(u.dir.get(), u.raw_paths.get(), user_id.get())
                                                  : kn::method(self, KN_ID("credential_dir"), user_id.get());
    if (plain_cls) {
        out = make_user(plain_cls, user_id.get(), description.get(), created_at.get(), credential_dir.get());
    } else {
        out = kn::call_kw(cls.get(), {}, {user_id.get(), description.get(), created_at.get(), credential_dir.get()},
                          KN_NAMES("user_id", "description", "created_at", "credential_dir"));
    }
    return true;
}

namespace {

// The registry's bytes parsed as _load parses them, when they make a list;
// false otherwise (nothing raised).
bool parsed_list(const std::string &data, Ref &out) {
    // Anything the native parser refuses (a syntax error, a BOM, limits) is
    // left to the general path, which reads the file again and raises the
    // exact error.
    out = Ref::steal(json_fast::parse(data.data(), data.size(), o.nan, o.pos_inf, o.neg_inf));
    if (out && PyList_CheckExact(out.get())) return true;
    out.reset();
    return false;
}

// Read and parse the registry file as _load does; false when not applicable.
bool load_plain(PyObject *self, Ref &out) {
    if (!still_attr(KN_ID("json"), o.json, KN_ID("loads"), o.json_loads)) return false;
    std::string data;
    return read_registry(self, data) && parsed_list(data, out);
}

}  // namespace

Ref get(PyObject *entry, PyObject *key, PyObject *default_value) {
    if (PyDict_CheckExact(entry)) {
        PyObject *v = PyDict_GetItemWithError(entry, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) kn::fail();
        return Ref::borrow(default_value ? default_value : Py_None);
    }
    if (default_value) return kn::method(entry, KN_ID("get"), key, default_value);
    return kn::method(entry, KN_ID("get"), key);
}

bool load(PyObject *self, Ref &out) { return load_plain(self, out); }

bool read_for_edit(PyObject *self, std::string &data) {
    return self_plain(self) && still_attr(KN_ID("json"), o.json, KN_ID("loads"), o.json_loads) &&
           still_attr(KN_ID("json"), o.json, KN_ID("dumps"), o.json_dumps) && owner_bits_plain() &&
           read_registry(self, data);
}

namespace {

// list_users on a registry in the serialiser's form: the three texts of each
// user decoded from the file's text, no record built.  Null when a record
// has no user_id (the general path raises the exact error).
Ref users_of_text(const text_edit::Document &doc, PyTypeObject *user_type, const UsersDir &u) {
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
        Ref credential_dir = join(u.dir.get(), u.raw_paths.get(), user_id.get());
        PyList_SET_ITEM(result.get(), i++,
                        make_user(user_type, user_id.get(), description_text.get(), created_text.get(),
                                  credential_dir.get())
                            .release());
    }
    return result;
}

}  // namespace

bool list_users(PyObject *self, Ref &out) {
    if (!self_plain(self)) return false;
    PyTypeObject *user_type = plain_user_class();
    if (!user_type) return false;
    UsersDir u;
    if (!plain_users_dir(self, u)) return false;
    if (!still_attr(KN_ID("json"), o.json, KN_ID("loads"), o.json_loads)) return false;
    text_edit::Document doc;
    if (!read_registry(self, doc.data)) return false;
    if (text_edit::recognise(doc)) {
        out = users_of_text(doc, user_type, u);
        return static_cast<bool>(out);
    }
    Ref users;
    if (!parsed_list(doc.data, users)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(users.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyList_GET_ITEM(users.get(), i);
        if (!PyDict_CheckExact(entry)) return false;
        PyObject *user_id = PyDict_GetItemWithError(entry, KN_ID("user_id"));
        if (!user_id || !PyUnicode_CheckExact(user_id)) {
            PyErr_Clear();
            return false;  // the general path raises the exact error
        }
    }
    Ref result = kn::require(PyList_New(n));
    Ref empty_text = kn::require(PyUnicode_FromStringAndSize("", 0));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyList_GET_ITEM(users.get(), i);
        PyObject *user_id = PyDict_GetItemWithError(entry, KN_ID("user_id"));
        Ref description = get(entry, KN_ID("description"), empty_text.get());
        Ref created_at = get(entry, KN_ID("created_at"), empty_text.get());
        Ref credential_dir = join(u.dir.get(), u.raw_paths.get(), user_id);
        PyList_SET_ITEM(result.get(), i,
                        make_user(user_type, user_id, description.get(), created_at.get(), credential_dir.get()).release());
    }
    out = result;
    return true;
}

bool serialise(PyObject *users, std::string &out) {
    if (!still_attr(KN_ID("json"), o.json, KN_ID("dumps"), o.json_dumps)) return false;
    return json_fast::dump_indent2(users, out);
}

}  // namespace mirrel::fast
