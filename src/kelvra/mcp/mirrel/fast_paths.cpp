// Fast paths of the registry (see fast_paths.hpp for when they apply).
#include "fast_paths.hpp"

#include "gate.hpp"
#include "json_fast.hpp"
#include "sha256.hpp"
#include "sync.hpp"
#include "system.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mirrel::fast {

namespace {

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

// The whole content of a regular file; false when it cannot be read here, or
// grows while being read (the general path then decides), and also when it
// is not a regular file, which `not_regular` then tells apart (a directory
// is left to the general path, which reports it as it reports any).  The
// file is opened without blocking, so that a FIFO's open never waits, and
// read with pread from its start: a FIFO, a socket or a terminal refuses
// that (ESPIPE) before giving any data, so a writer's data is never taken.
// Only a read that says nothing about the type (an error, nothing at all, or
// a full buffer: a larger file, or a device that reads without end) asks
// for the type of the open file; a regular file that fits, the usual case,
// costs no call for it (no look-up by name, no fstat: each is a trip to the
// file server or its client on a shared file system).  The buffer is
// allocated before the lock is released, at the size that held the file
// last time; a file that does not fit is read again into a buffer of its
// size.  A file too large for memory is left to the general path, which
// reports it.
bool read_file(const char *path, FileBytes &out, bool &not_regular) {
    constexpr size_t kFirstCapacity = 64 * 1024;
    // A hint shared by all threads: any value they leave is a size to start with.
    static std::atomic<size_t> last_capacity{kFirstCapacity};
    // Room for the file as seen, and for some growth.
    auto capacity_for = [&](size_t size) { return std::max(kFirstCapacity, size + size / 4 + 4096); };
    struct Read {
        ssize_t size = -1;         // bytes read, or -1: not applicable
        off_t needed = 0;          // > 0: the file's size, which the buffer cannot hold
        bool stale = false;        // ESTALE: the file was replaced between look-up and read
        bool not_regular = false;  // a FIFO, a device or a socket
    };
    not_regular = false;
    int stale = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        const size_t capacity = std::max(last_capacity.load(std::memory_order_relaxed), out.capacity);
        if (out.capacity < capacity) {  // a buffer large enough is reused
            out.capacity = 0;
            out.bytes.reset(new (std::nothrow) char[capacity]);
            if (!out.bytes) {
                last_capacity.store(kFirstCapacity, std::memory_order_relaxed);
                return false;
            }
            out.capacity = capacity;
        }
        char *buffer = out.bytes.get();
        const Read r = kn::without_gil([&]() noexcept {
            Read result;
            kn::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (!fd) {
                // A socket cannot be opened (ENXIO): the general path refuses it.
                result.stale = errno == ESTALE;
                return result;
            }
            size_t total = 0;
            bool ask_type = false;
            bool failed = false;
            while (total < capacity) {
                const size_t wanted = capacity - total;
                const ssize_t n = ::pread(fd.get(), buffer + total, wanted, static_cast<off_t>(total));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == ESTALE) {
                        result.stale = true;
                        return result;
                    }
                    ask_type = failed = true;  // ESPIPE, EISDIR, EINVAL, EIO, ...: what is it?
                    break;
                }
                if (n == 0 && total == 0) {  // empty, or a device with nothing to give
                    ask_type = true;
                    break;
                }
                total += static_cast<size_t>(n);
                // A regular file gives less than asked only at its end.
                if (static_cast<size_t>(n) < wanted) break;
            }
            if (total == capacity) ask_type = true;  // larger than the buffer, or endless
            if (ask_type) {
                struct stat st;
                if (kn::stat_fd(fd.get(), &st) != 0) {
                    result.stale = errno == ESTALE;
                    return result;
                }
                if (!S_ISREG(st.st_mode)) {
                    result.not_regular = !S_ISDIR(st.st_mode);
                    return result;
                }
                // One byte to spare: a file that fills the buffer is read
                // again into one of its size (and one that grew meanwhile is
                // left to the general path).
                if (static_cast<uint64_t>(st.st_size) >= capacity) {
                    result.needed = st.st_size;
                    return result;
                }
                if (failed) return result;  // a regular file that failed to read: the general path reports it
            }
            result.size = static_cast<ssize_t>(total);
            return result;
        });
        if (r.not_regular) {
            not_regular = true;
            return false;
        }
        // A shared file system's file replaced under the read: look it up
        // and read it again, a bounded number of times.
        if (r.stale && ++stale < kFileSystemAttempts) {
            attempt--;
            continue;
        }
        if (r.needed > 0) {
            if (static_cast<uint64_t>(r.needed) >= static_cast<uint64_t>(PY_SSIZE_T_MAX) / 2) return false;
            last_capacity.store(capacity_for(static_cast<size_t>(r.needed)), std::memory_order_relaxed);
            continue;
        }
        if (r.size < 0 || static_cast<size_t>(r.size) == capacity) return false;
        out.size = static_cast<size_t>(r.size);
        last_capacity.store(capacity_for(out.size), std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace

// The file-system bytes of an ordinary path object; false when it is not one.
// The path class's own __fspath__ runs (it is Python code): whatever it
// raises propagates, as it would from the general path's first use of the path.
bool plain_path(PyObject *path, Ref &encoded) {
    if (Py_TYPE(path) != imported().path_class) return false;
    Ref fs = kn::require(PyOS_FSPath(path));
    if (!PyUnicode_CheckExact(fs.get())) return false;
    PyObject *b = PyUnicode_EncodeFSDefault(fs.get());
    if (!b) {
        // Not representable as a file name: the general path reports it in its own way.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) kn::fail();
        PyErr_Clear();
        return false;
    }
    encoded = Ref::steal(b);
    return std::strlen(PyBytes_AS_STRING(b)) == static_cast<size_t>(PyBytes_GET_SIZE(b));
}

namespace {

// The bytes of the registry file at self.path (an ordinary path); false when
// not applicable.
bool read_registry(const Ref &dict, FileBytes &data) {
    Ref path = instance_attr(dict, KN_ID("path"));
    if (!path) return false;
    Ref encoded;
    if (!plain_path(path.get(), encoded)) return false;
    bool not_regular = false;
    if (read_file(PyBytes_AS_STRING(encoded.get()), data, not_regular)) return true;
    if (not_regular) raise_not_regular_file(path.get());
    return false;
}

}  // namespace

Ref normalize(PyObject *raw) {
    Ref value = strip_from(raw, 0);
    if (bearer_prefix(value.get())) value = strip_from(value.get(), 7);
    return value;
}

bool hash(PyObject *text, Ref &out) {
    if (!environment_unchanged()) return false;
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    if (!utf8) {
        // Not encodable (a lone surrogate): the general path raises the error.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) kn::fail();
        PyErr_Clear();
        return false;
    }
    char digest[71];
    hash_bytes(utf8, static_cast<size_t>(n), digest);
    out = kn::require(PyUnicode_FromStringAndSize(digest, 71));
    return true;
}

bool generate(Ref &out) {
    if (!environment_unchanged() || !random_source_unchanged()) return false;
    const Ref letters_ref = module_value(KN_ID("ascii_letters"));
    const Ref digits_ref = module_value(KN_ID("digits"));
    const Ref length = module_value(KN_ID("API_KEY_RANDOM_LENGTH"));
    const Ref prefix = module_value(KN_ID("API_KEY_PREFIX"));
    if (!letters_ref || !digits_ref || !length || !prefix) return false;
    PyObject *letters = letters_ref.get();
    PyObject *digits = digits_ref.get();
    if (!PyUnicode_CheckExact(letters) || !PyUnicode_CheckExact(digits) || !PyUnicode_CheckExact(prefix.get()) ||
        !PyLong_CheckExact(length.get()))
        return false;
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(length.get(), &overflow);
    if (overflow || n > (1 << 16)) return false;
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
                if (!kn::random_fill(pool.data(), pool.size() * sizeof(uint32_t))) return false;
                used = 0;
            }
            const uint32_t r = pool[used++];
            if (r >= limit) continue;
            const Py_ssize_t k = static_cast<Py_ssize_t>(r % static_cast<uint64_t>(m));
            chars[static_cast<size_t>(i++)] = k < nl ? PyUnicode_READ_CHAR(letters, k) : PyUnicode_READ_CHAR(digits, k - nl);
        }
    }
    Ref random_part = kn::require(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), count));
    out = kn::require(PyUnicode_Concat(prefix.get(), random_part.get()));
    return true;
}

namespace {

// users_dir / user_id, made as the path class makes it: a new path object
// whose raw segments are those of users_dir followed by the id.
Ref join(PyObject *users_dir, PyObject *raw_paths, PyObject *user_id) {
    Ref segments;
    {
        // The list is the path object's own, which pathlib never changes;
        // a caller's thread still could.
        kn::CriticalSection cs(raw_paths);
        const Py_ssize_t n = PyList_GET_SIZE(raw_paths);
        segments = kn::require(PyList_New(n + 1));
        for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(segments.get(), i, Py_NewRef(PyList_GET_ITEM(raw_paths, i)));
        PyList_SET_ITEM(segments.get(), n, Py_NewRef(user_id));
    }
    Ref empty = kn::require(PyTuple_New(0));
    PyTypeObject *type = Py_TYPE(users_dir);
    Ref path = kn::require(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    kn::check(PyObject_GenericSetAttr(path.get(), KN_ID("_raw_paths"), segments.get()));
    return path;
}

// users_dir of a plain instance, when it is an ordinary path whose raw
// segments are plain texts.
bool plain_users_dir(const Ref &dict, UsersDir &u) {
    u.dir = instance_attr(dict, KN_ID("users_dir"));
    if (!u.dir || Py_TYPE(u.dir.get()) != imported().path_class) return false;
    // A slot of the (unchanged) path class: reading it runs no Python code,
    // and an unset slot raises the AttributeError that means "not plain".
    u.raw_paths = Ref::steal(PyObject_GetAttr(u.dir.get(), KN_ID("_raw_paths")));
    if (!u.raw_paths) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kn::fail();
        PyErr_Clear();
        return false;
    }
    if (!PyList_CheckExact(u.raw_paths.get())) return false;
    {
        kn::CriticalSection cs(u.raw_paths.get());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(u.raw_paths.get()); i++)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(u.raw_paths.get(), i))) return false;
    }
    return plain_path(u.dir.get(), u.fs);
}

// What the frozen dataclass's __init__ does: object.__setattr__ per field.
Ref make_user(PyObject *user_id, PyObject *description, PyObject *created_at, PyObject *credential_dir) {
    Ref no_args = kn::require(PyTuple_New(0));
    Ref user = kn::require(PyBaseObject_Type.tp_new(imported().user_class, no_args.get(), nullptr));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("user_id"), user_id));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("description"), description));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("created_at"), created_at));
    kn::check(PyObject_GenericSetAttr(user.get(), KN_ID("credential_dir"), credential_dir));
    return user;
}

// The file-system path of users_dir / user_id for a plain instance; false
// when not applicable.
bool credential_path(PyObject *self, PyObject *user_id, std::string &path) {
    Ref dict;
    if (!gate(self, dict)) return false;
    UsersDir u;
    if (!plain_users_dir(dict, u)) return false;
    PyObject *id_bytes = PyUnicode_EncodeFSDefault(user_id);
    if (!id_bytes) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) kn::fail();
        PyErr_Clear();
        return false;
    }
    Ref id_ref = Ref::steal(id_bytes);
    path.assign(PyBytes_AS_STRING(u.fs.get()), static_cast<size_t>(PyBytes_GET_SIZE(u.fs.get())));
    path += '/';
    path.append(PyBytes_AS_STRING(id_bytes), static_cast<size_t>(PyBytes_GET_SIZE(id_bytes)));
    return std::strlen(path.c_str()) == path.size();
}

}  // namespace

bool ensure(PyObject *self, PyObject *user_id) {
    std::string path;
    if (!credential_path(self, user_id, path)) return false;
    // The bits are set through the name with a trailing slash: that
    // succeeds for a directory (or a link to one) only, fails with ENOTDIR
    // for anything else, and with ENOENT when nothing is there, although
    // mkdir said it exists (a shared file system's view of another client's
    // directory): then it is made again, a bounded number of times.  Any
    // other surprise (a missing parent, a file in the way, a refused change
    // of bits) is left to the general path, which raises the exact error.
    const std::string dir_path = path + '/';
    const char *c_path = path.c_str();
    const char *c_dir = dir_path.c_str();
    return kn::without_gil([&]() noexcept {
        for (int attempt = 0; attempt < kFileSystemAttempts; attempt++) {
            if (::mkdir(c_path, 0777) != 0 && errno != EEXIST) return false;
            if (::chmod(c_dir, S_IRWXU) == 0) return true;
            if (errno != ENOENT) return false;
        }
        return false;
    });
}

bool remove_empty(PyObject *self, PyObject *user_id) {
    std::string path;
    if (!credential_path(self, user_id, path)) return false;
    // rmdir succeeds only for an empty directory (never through a link), and
    // ENOENT means nothing is there, not even a dangling link: both are what
    // the general path ends with.  Anything else is the general path's.
    const char *c_path = path.c_str();
    return kn::without_gil([&]() noexcept { return ::rmdir(c_path) == 0 || errno == ENOENT; });
}

bool plain_save(PyObject *self, PyObject *temp) {
    Ref dict;
    if (!gate(self, dict) || Py_TYPE(temp) != imported().path_class) return false;
    Ref path = instance_attr(dict, KN_ID("path"));
    return path && Py_TYPE(path.get()) == imported().path_class;
}

bool plain_lock_path(PyObject *self, Ref &encoded) {
    Ref dict;
    if (!gate(self, dict) || module_value(KN_ID("_FCNTL_AVAILABLE")).get() != Py_True) return false;
    Ref lock_path = instance_attr(dict, KN_ID("lock_path"));
    return lock_path && plain_path(lock_path.get(), encoded);
}

namespace {

// The registry text last verified in this process, and its index: made
// whole, then published, and never changed after, so that any number of
// threads can judge by it at once while another one publishes a newer one.
// Holds no Python object.
// (Counted by hand: std::shared_ptr would bind a symbol of a newer glibc
// than the wheel is for.)
struct VerifiedText {
    FileBytes data;
    json_fast::HashIndex index;
    std::atomic<long> holders{1};
};

// A holder of a VerifiedText.
class VerifiedRef {
public:
    VerifiedRef() noexcept = default;
    explicit VerifiedRef(VerifiedText *made) noexcept : p_(made) {}
    VerifiedRef(const VerifiedRef &o) noexcept : p_(o.p_) {
        if (p_) p_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    VerifiedRef &operator=(VerifiedRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~VerifiedRef() {
        if (p_ && p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    }
    void swap(VerifiedRef &o) noexcept { std::swap(p_, o.p_); }
    const VerifiedText *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    VerifiedText *p_ = nullptr;
};

kn::Mutex last_verified_mutex;
VerifiedRef last_verified_text;  // none before the first verification

VerifiedRef last_verified() {
    kn::MutexLock lock(last_verified_mutex);
    return last_verified_text;
}

// Publish `text`; the one it replaces is let go after the lock.
void publish_verified(VerifiedRef text) {
    {
        kn::MutexLock lock(last_verified_mutex);
        last_verified_text.swap(text);
    }
}

}  // namespace

bool verify(PyObject *self, PyObject *api_key, Ref &out) {
    Ref dict;
    if (!read_gate(self, dict)) return false;

    Ref normalized = normalize(api_key);
    Py_ssize_t key_size = 0;
    const char *key = PyUnicode_AsUTF8AndSize(normalized.get(), &key_size);
    if (!key) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) kn::fail();
        PyErr_Clear();  // a lone surrogate: the general path raises the error
        return false;
    }
    char expected[71];
    hash_bytes(key, static_cast<size_t>(key_size), expected);

    FileBytes fresh;
    if (!read_registry(dict, fresh)) return false;
    // Validation depends on the bytes alone: the same bytes as last time (a
    // registry changes rarely, and is verified on every request) are judged
    // by one comparison instead of a second scan.  Before the first
    // verification there are no last bytes.
    VerifiedRef last = last_verified();
    if (!last || fresh.size != last->data.size ||
        (fresh.size != 0 && std::memcmp(fresh.data(), last->data.data(), fresh.size) != 0)) {
        std::unique_ptr<VerifiedText> made(new VerifiedText);
        made->index = json_fast::index_hashes(fresh.data(), fresh.size);
        made->data = std::move(fresh);
        last = VerifiedRef(made.release());
        publish_verified(last);
    }
    const FileBytes &data = last->data;

    const json_fast::HashScan scan = json_fast::find_in_index(last->index, data.data(), expected, sizeof expected);
    if (scan.outcome == json_fast::Scan::Fallback) return false;
    if (scan.outcome == json_fast::Scan::NoMatch) {
        out = Ref::borrow(Py_None);
        return true;
    }

    // The matching entry, parsed alone: the same object the whole document
    // would have given for it (it has been validated already).  Should the
    // parser still refuse it, nothing has been done yet: the general path
    // decides.
    const Imported &found = imported();
    Ref entry = json_fast::parse(data.data() + scan.entry_begin, scan.entry_end - scan.entry_begin, found.nan,
                                 found.pos_inf, found.neg_inf);
    if (!entry) {
        if (PyErr_Occurred()) kn::fail();
        return false;
    }
    // From here on the answer is decided: build it as the general path does.
    Ref user_id = kn::require(PyObject_GetItem(entry.get(), KN_ID("user_id")));
    if (!PyUnicode_CheckExact(user_id.get())) user_id = kn::require(PyObject_Str(user_id.get()));
    ensure_credential_dir(self, user_id.get());
    Ref empty = kn::require(PyUnicode_FromStringAndSize("", 0));
    Ref description = get(entry.get(), KN_ID("description"), empty.get());
    Ref created_at = get(entry.get(), KN_ID("created_at"), empty.get());
    UsersDir u;
    Ref credential_dir = plain_users_dir(dict, u) ? join(u.dir.get(), u.raw_paths.get(), user_id.get())
                                                  : kn::method(self, KN_ID("credential_dir"), user_id.get());
    if (imported().user_plain_new && environment_unchanged()) {
        out = make_user(user_id.get(), description.get(), created_at.get(), credential_dir.get());
    } else {
        Ref cls = g(KN_ID("MCPUser"));
        out = kn::call_kw(cls.get(), {}, {user_id.get(), description.get(), created_at.get(), credential_dir.get()},
                          KN_NAMES("user_id", "description", "created_at", "credential_dir"));
    }
    return true;
}

namespace {

// The registry's bytes parsed as _load parses them, when they make a list;
// false otherwise.
bool parsed_list(const FileBytes &data, Ref &out) {
    // Anything the native parser refuses (a syntax error, a BOM, limits) is
    // left to the general path, which reads the file again and raises the
    // exact error.
    const Imported &found = imported();
    out = json_fast::parse(data.data(), data.size, found.nan, found.pos_inf, found.neg_inf);
    if (!out) {
        if (PyErr_Occurred()) kn::fail();
        return false;
    }
    if (!PyList_CheckExact(out.get())) {
        out.reset();
        return false;
    }
    return true;
}

// Read and parse the registry file as _load does; false when not applicable.
bool load_plain(const Ref &dict, Ref &out) {
    FileBytes data;
    return read_registry(dict, data) && parsed_list(data, out);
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

bool load(PyObject *self, Ref &out) {
    Ref dict;
    return read_gate(self, dict) && load_plain(dict, out);
}

bool read_for_edit(PyObject *self, FileBytes &data) {
    Ref dict;
    return read_gate(self, dict) && read_registry(dict, data);
}

bool read_for_listing(PyObject *self, UsersDir &u, FileBytes &data) {
    Ref dict;
    return read_gate(self, dict) && imported().user_plain_new && plain_users_dir(dict, u) && read_registry(dict, data);
}

Ref listed_user(const UsersDir &u, PyObject *user_id, PyObject *description, PyObject *created_at) {
    Ref credential_dir = join(u.dir.get(), u.raw_paths.get(), user_id);
    return make_user(user_id, description, created_at, credential_dir.get());
}

bool users_of_records(const UsersDir &u, const FileBytes &data, Ref &out) {
    Ref users;
    if (!parsed_list(data, users)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(users.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyList_GET_ITEM(users.get(), i);
        if (!PyDict_CheckExact(entry)) return false;
        // Keys from the parser are exact str: the lookup runs no code.
        PyObject *user_id = PyDict_GetItemWithError(entry, KN_ID("user_id"));
        if (!user_id || !PyUnicode_CheckExact(user_id)) return false;  // the general path raises the exact error
    }
    Ref result = kn::require(PyList_New(n));
    Ref empty_text = kn::require(PyUnicode_FromStringAndSize("", 0));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyList_GET_ITEM(users.get(), i);
        PyObject *user_id = PyDict_GetItemWithError(entry, KN_ID("user_id"));
        Ref description = get(entry, KN_ID("description"), empty_text.get());
        Ref created_at = get(entry, KN_ID("created_at"), empty_text.get());
        PyList_SET_ITEM(result.get(), i, listed_user(u, user_id, description.get(), created_at.get()).release());
    }
    out = result;
    return true;
}

bool serialise(PyObject *users, std::string &out) {
    if (!environment_unchanged()) return false;
    return json_fast::dump_indent2(users, out);
}

}  // namespace mirrel::fast
