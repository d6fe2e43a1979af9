// The registry file and its write lock: construction of the four paths,
// reading, atomic replacement, and the exclusive lock around writers.
#include "fast_paths.hpp"
#include "generator.hpp"
#include "mirrel.hpp"
#include "sync.hpp"
#include "system.hpp"
#include "text_edit.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <string>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mirrel {

namespace {

using kn::Check;
using kn::Default;
using kn::Param;

// __init__(self, base_dir=None)
Ref init(PyObject *const *args) {
    PyObject *self = args[0];
    PyObject *base_dir = args[1];

    // from kelvra.config import CONFIG_DIR
    Ref fromlist = Ref::borrow(KN_NAMES("CONFIG_DIR"));
    Ref config = kn::require(PyImport_ImportModuleLevel("kelvra.config", frame().dict, nullptr, fromlist.get(), 0));
    Ref config_dir = Ref::steal(PyObject_GetAttr(config.get(), KN_ID("CONFIG_DIR")));
    if (!config_dir) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kn::fail();
        PyErr_Clear();
        kn::raise_format(PyExc_ImportError, "cannot import name %R", KN_ID("CONFIG_DIR"));
    }

    Ref path_cls = g(KN_ID("Path"));
    PyObject *chosen = kn::truthy(base_dir) ? base_dir : config_dir.get();
    Ref base = kn::call1(path_cls.get(), chosen);
    kn::check(PyObject_SetAttr(self, KN_ID("base_dir"), base.get()));

    make_directory([&] { return kn::attr(self, KN_ID("base_dir")); }, false);

    base = kn::attr(self, KN_ID("base_dir"));
    Ref users_name = kn::text("users");
    Ref users = kn::require(PyNumber_TrueDivide(base.get(), users_name.get()));
    kn::check(PyObject_SetAttr(self, KN_ID("users_dir"), users.get()));

    make_directory([&] { return kn::attr(self, KN_ID("users_dir")); }, true);

    base = kn::attr(self, KN_ID("base_dir"));
    Ref registry_name = kn::text("mcp_users.json");
    Ref registry = kn::require(PyNumber_TrueDivide(base.get(), registry_name.get()));
    kn::check(PyObject_SetAttr(self, KN_ID("path"), registry.get()));

    base = kn::attr(self, KN_ID("base_dir"));
    Ref lock_name = kn::text(".mcp_users.lock");
    Ref lock = kn::require(PyNumber_TrueDivide(base.get(), lock_name.get()));
    kn::check(PyObject_SetAttr(self, KN_ID("lock_path"), lock.get()));

    return Ref::borrow(Py_None);
}

// `raise ValueError(message + str(path))`, optionally `from cause`.
[[noreturn]] void raise_registry_error(const char *message, PyObject *path, PyObject *cause) {
    Ref path_text = kn::require(PyObject_Str(path));
    Ref msg = kn::require(PyUnicode_FromFormat("%s%U", message, path_text.get()));
    Ref exc = kn::call1(PyExc_ValueError, msg.get());
    if (cause) {
        PyException_SetCause(exc.get(), Py_NewRef(cause));
        PyException_SetContext(exc.get(), Py_NewRef(cause));
    }
    PyErr_SetRaisedException(exc.release());
    kn::fail();
}

Ref file_system_name(PyObject *path, bool path_objects_only);

constexpr long kNfsSuperMagic = 0x6969;  // statfs f_type of an NFS mount, every version

// The directory part of `path` into `out` ("." for a bare name); false when
// it does not fit.  No allocation: callable without the GIL.
bool directory_of_path(const char *path, char (&out)[PATH_MAX]) noexcept {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        out[0] = '.';
        out[1] = '\0';
        return true;
    }
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof out) return false;
    std::memcpy(out, path, length);
    out[length] = '\0';
    return true;
}

// Open and close a directory: on NFS this makes the client fetch the
// directory's attributes and, once it has changed, look its names up again
// instead of answering from what it last knew of them.  False when it could
// not be opened.
bool reopen_directory(const char *directory) noexcept {
    kn::Fd fd(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(fd);
}

// A registry that an NFS client reports missing may be a name that client
// remembers as absent: a failed look-up is cached with its directory's
// attributes (for up to a minute by default), and close-to-open does not ask
// the server about a name it believes absent.  A registry another host has
// made meanwhile is then not seen: a verify refuses its keys, and a writer
// would save a registry without that host's users.  Reopening the directory
// drops such names once the directory has changed.  True when that was done,
// on NFS: the registry is to be looked for again.  Elsewhere nothing is done
// (one statfs).
bool forgot_absent_names(PyObject *path) {
    Ref encoded = file_system_name(path, false);
    if (!encoded) return false;
    const char *c_path = PyBytes_AS_STRING(encoded.get());
    return kn::without_gil([&]() noexcept {
        char directory[PATH_MAX];
        if (!directory_of_path(c_path, directory)) return false;
        struct statfs st;
        int status;
        while ((status = ::statfs(directory, &st)) != 0 && errno == EINTR) {
        }
        if (status != 0 || static_cast<long>(st.f_type) != kNfsSuperMagic) return false;
        return reopen_directory(directory);
    });
}

// One reading of the registry file by the general path.
Ref load_once(PyObject *self) {
    Ref path = kn::attr(self, KN_ID("path"));
    refuse_special_file(path.get(), false);
    Ref exists = kn::method(path.get(), KN_ID("exists"));
    if (!kn::truthy(exists.get())) {
        if (!forgot_absent_names(path.get())) return kn::require(PyList_New(0));
        path = kn::attr(self, KN_ID("path"));
        exists = kn::method(path.get(), KN_ID("exists"));
        if (!kn::truthy(exists.get())) return kn::require(PyList_New(0));
    }

    Ref data;
    try {
        path = kn::attr(self, KN_ID("path"));
        Ref utf8 = kn::text("utf-8");
        Ref content = kn::method_kw(path.get(), KN_ID("read_text"), {}, {utf8.get()}, KN_NAMES("encoding"));
        Ref json = g(KN_ID("json"));
        data = kn::method(json.get(), KN_ID("loads"), content.get());
    } catch (const kn::PyErrorSet &) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref decode_error;
        try {
            Ref json = g(KN_ID("json"));
            decode_error = kn::attr(json.get(), KN_ID("JSONDecodeError"));
        } catch (const kn::PyErrorSet &) {
            // The except clause itself failed: its error replaces the original.
            PyObject *e = PyErr_GetRaisedException();
            PyException_SetContext(e, error.release());
            PyErr_SetRaisedException(e);
            throw;
        }
        const int matches = PyErr_GivenExceptionMatches(error.get(), decode_error.get());
        if (!matches) {
            PyErr_SetRaisedException(error.release());
            throw;
        }
        Ref current = kn::attr(self, KN_ID("path"));
        raise_registry_error("MCP 用户注册表 JSON 损坏: ", current.get(), error.get());
    }
    if (!PyList_Check(data.get())) {
        Ref current = kn::attr(self, KN_ID("path"));
        raise_registry_error("MCP 用户注册表必须是数组: ", current.get(), nullptr);
    }
    return data;
}

// _load(self) -> list[dict]
Ref load(PyObject *const *args) {
    PyObject *self = args[0];
    if (Ref fast; fast::load(self, fast)) return fast;
    // A stale handle means the file was replaced between its look-up and its
    // reading: look it up and read it again.
    for (int attempt = 1;; attempt++) {
        try {
            return load_once(self);
        } catch (const kn::PyErrorSet &) {
            if (attempt == kFileSystemAttempts || !drop_os_error(ESTALE)) throw;
        }
    }
}

// Raise OSError for errno with `filename` (an object, as the file functions do).
[[noreturn]] void raise_os_error(int err, PyObject *filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    kn::fail();
}

// The path as the bytes the system calls take.
Ref encoded_fs_path(PyObject *path) {
    Ref fs_path = kn::require(PyOS_FSPath(path));
    if (PyBytes_Check(fs_path.get())) return fs_path;
    return kn::require(PyUnicode_EncodeFSDefault(fs_path.get()));
}

// The bytes the system calls take for `path`: a str, bytes or a path object
// of any class (whatever defines __fspath__, which runs: what it raises
// propagates, as from the general path's own use of the path); with
// `path_objects_only`, str and bytes are not taken.  Null when there are
// none, or none a system call could take (text not encodable as a file name,
// a NUL): the calls that use the path report that themselves.
Ref file_system_name(PyObject *path, bool path_objects_only) {
    const bool text = PyUnicode_Check(path) || PyBytes_Check(path);
    if (text ? path_objects_only : !kn::type_lookup(Py_TYPE(path), KN_ID("__fspath__"))) return Ref();
    Ref fs = kn::require(PyOS_FSPath(path));
    Ref encoded;
    if (PyBytes_Check(fs.get())) {
        encoded = std::move(fs);
    } else {
        encoded = Ref::steal(PyUnicode_EncodeFSDefault(fs.get()));
        if (!encoded) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) kn::fail();
            PyErr_Clear();
            return Ref();
        }
    }
    const char *bytes = PyBytes_AS_STRING(encoded.get());
    if (std::strlen(bytes) != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))) return Ref();
    return encoded;
}

// ---- temporary files a failed save could not remove ----------------------------
//
// A save cut by an outage of the file system fails, and so does the removal
// of its temporary file.  Its name is remembered (absolute), and the next
// successful save in the same directory removes it.  Nothing else is ever
// removed: a temporary file of another process may belong to a writer that
// is still at work (one on another host whose lock vanished in a server
// restart, say), and finding such files would mean listing the directory on
// every save.  Those left by processes that ended are the operator tool's
// to clear.

constexpr size_t kMaxLeftovers = 64;

// Touched only with leftovers_mutex held, which is never held across a
// system call.
kn::Mutex leftovers_mutex;

std::vector<std::string> &leftovers() {
    static std::vector<std::string> names;
    return names;
}

// `c_path` made absolute against the working directory now; empty when that
// cannot be known.
std::string absolute_name(const char *c_path) {
    std::string name;
    if (c_path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return name;
        name = cwd;
        name += '/';
    }
    name += c_path;
    return name;
}

void remember_leftover(const char *c_path) {
    try {
        std::string name = absolute_name(c_path);
        if (name.empty()) return;
        kn::MutexLock lock(leftovers_mutex);
        auto &names = leftovers();
        if (names.size() == kMaxLeftovers) names.erase(names.begin());
        names.push_back(std::move(name));
    } catch (const std::bad_alloc &) {
        // Forgotten: the operator tool finds it.
    }
}

std::string directory_of(const std::string &name) { return name.substr(0, name.rfind('/') + 1); }

// After a successful save of `c_temp`: remove what earlier saves into the
// same directory left behind.  The names are copied before the interpreter
// lock is released for each removal: another thread may change the list
// meanwhile.
void remove_leftovers(const char *c_temp) {
    auto &names = leftovers();
    {
        kn::MutexLock lock(leftovers_mutex);
        if (names.empty()) return;
    }
    try {
        const std::string dir = directory_of(absolute_name(c_temp));
        std::vector<std::string> here;
        {
            kn::MutexLock lock(leftovers_mutex);
            for (const std::string &name : names)
                if (directory_of(name) == dir) here.push_back(name);
        }
        for (const std::string &name : here) {
            const char *c_name = name.c_str();
            const bool gone = kn::without_gil([&]() noexcept { return ::unlink(c_name) == 0 || errno == ENOENT; });
            if (!gone) continue;
            kn::MutexLock lock(leftovers_mutex);
            if (auto it = std::find(names.begin(), names.end(), name); it != names.end()) names.erase(it);
        }
    } catch (const std::bad_alloc &) {
        // Tried again by the next save.
    }
}

// Remove the temporary file of a failed save; remembered when that fails too.
void remove_temporary(const char *c_path) {
    const bool gone = kn::without_gil([&]() noexcept { return ::unlink(c_path) == 0 || errno == ENOENT; });
    if (!gone) remember_leftover(c_path);
}

// Whether a create that failed with `err` surely made nothing.  Any other
// failure leaves the outcome unknown: a network file system's client answers
// a create whose reply was lost (the file server restarted, the connection
// broke, a signal cut the wait) with ENOTCONN, EIO, EINTR and the like, while
// the server may have made the file.
bool create_refused(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case EROFS: case ENOSPC: case EDQUOT:
    case EMFILE: case ENFILE: case ENAMETOOLONG: case ELOOP: case EINVAL: case EISDIR: case EEXIST:
        return true;
    default:
        return false;
    }
}

// Write `data` to a new owner-only file at `c_path` (the encoding of `temp`)
// and flush it to stable storage before it is renamed over the registry file.
// A failure after the file was created removes it again: a disk that is full
// must not be filled further by the leftovers of failed saves.  So does a
// create whose outcome is unknown: the name is this save's own (a file that
// stood there before is replaced all the same), and a file of a finished
// save must not stay behind.  The bits are
// set on the open file: the mode given at creation is narrowed by the umask
// (and a directory's default ACL), which cannot be read without a call of
// its own.  (Only when they differ: see below.)
void write_private_file(PyObject *temp, const char *c_path, const char *bytes, Py_ssize_t size, int mode) {
    struct Outcome {
        int err = 0;
        bool created = false;  // or may have been
    };
    const Outcome out = kn::without_gil([&]() noexcept {
        Outcome o;
        // A new file, never through a link: whatever stands at the temporary
        // name (a stale temporary file, or a link planted there) is replaced,
        // not written through.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        kn::Fd fd(::open(c_path, flags, static_cast<mode_t>(mode)));
        if (!fd && errno == EEXIST && (::unlink(c_path) == 0 || errno == ENOENT))
            fd = kn::Fd(::open(c_path, flags, static_cast<mode_t>(mode)));
        if (!fd) {
            o.err = errno;
            o.created = !create_refused(o.err);
            return o;
        }
        o.created = true;
        o.err = [&]() noexcept {
            // The bits are set only when the umask (or a default ACL) took
            // some: looking costs nothing where the file system's client
            // keeps the new file's attributes, a change is a trip to the
            // server.
            struct stat st;
            if (kn::stat_fd(fd.get(), &st) != 0 || (st.st_mode & 07777) != static_cast<mode_t>(mode))
                if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return errno;
            Py_ssize_t done = 0;
            while (done < size) {
                const ssize_t n = ::write(fd.get(), bytes + done, static_cast<size_t>(size - done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                done += n;
            }
            if (const int synced = kn::fsync_retrying(fd.get())) return synced;
            return fd.close();
        }();
        return o;
    });
    if (!out.err) return;
    if (out.created) remove_temporary(c_path);  // the original error is the one reported
    raise_os_error(out.err, temp);
}

// Make the rename itself durable: sync the directory that holds the file.
void sync_parent_directory(PyObject *path) {
    Ref parent = kn::attr(path, KN_ID("parent"));
    Ref encoded = encoded_fs_path(parent.get());
    const char *c_path = PyBytes_AS_STRING(encoded.get());
    kn::without_gil([&]() noexcept {
        kn::Fd fd(::open(c_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) (void)kn::fsync_retrying(fd.get());  // best effort: some file systems refuse directory syncs
    });
}

// The temporary file's path, as _save names it before serialising.
Ref temporary_path(PyObject *self) {
    Ref path = kn::attr(self, KN_ID("path"));
    Ref time = g(KN_ID("time"));
    Ref ns = kn::method(time.get(), KN_ID("time_ns"));
    Ref ns_text = kn::require(PyObject_Format(ns.get(), nullptr));
    Ref suffix = kn::require(PyUnicode_FromFormat(".tmp-%U", ns_text.get()));
    return kn::method(path.get(), KN_ID("with_suffix"), suffix.get());
}

// Raise OSError(err, message, filename): an error of this module's own
// words, where the system's text for `err` would not say what happened.
[[noreturn]] void raise_os_error_saying(int err, PyObject *message, PyObject *filename) {
    Ref number = kn::require(PyLong_FromLong(err));
    Ref exc = kn::call(PyExc_OSError, number.get(), message, filename);
    PyErr_SetRaisedException(exc.release());
    kn::fail();
}

// ---- the check before the rename --------------------------------------------

// The list and every entry's links, generation and `lost` are touched only
// with held_locks_mutex held, which is never held across a system call.
kn::Mutex held_locks_mutex;
HeldLock *held_locks = nullptr;  // most recent first
unsigned long held_generation = 0;  // the list's; a forked child starts a new one

// With held_locks_mutex held.
HeldLock *held_by(PyObject *owner) {
    for (HeldLock *h = held_locks; h; h = h->next)
        if (h->owner == owner) return h;
    return nullptr;
}

// In a forked child, before anything else runs there: the entries of the
// other threads of the parent live on stacks the child does not have (freed
// or reused by its next thread), and the forking thread's own may still be
// unregistered by their holders.  The list starts empty, and those entries
// are of an older generation: unhold_lock lets them go without following
// them.  Locks taken before the fork are not checked again in the child (its
// descriptors share them with the parent, which may release them at any
// moment).  Only stores: nothing that could fail or need a lock (the mutex,
// held by a thread of the parent at the fork, is held by nobody here).
void forget_held_locks() noexcept {
    held_locks_mutex.reset_after_fork();
    held_locks = nullptr;
    held_generation++;
}

// Why a lock that is held no longer excludes every other writer; nothing
// (both empty) when it still does.
struct LockLoss {
    int err = 0;                 // the errno of the call that failed, or
    const char *what = nullptr;  // what happened to the lock file, in words
    const char *call = nullptr;  // the call that answered `err`, in words, when it says more than the errno
    explicit operator bool() const noexcept { return err != 0 || what != nullptr; }
};

// On NFS, just after the write lock is taken: reopen the lock file's
// directory (the registry's).  Without it a writer that has just got the
// lock may still find the registry under the name as this client last saw
// it: absent (a failed look-up is remembered), or the file that another
// host's save has since replaced, and its save would undo that host's
// acknowledged writes.  A path too long for the buffer is left as it is.
void refresh_directory_of(const char *path) noexcept {
    char directory[PATH_MAX];
    if (directory_of_path(path, directory)) (void)reopen_directory(directory);
}

// Is the file now at the lock file's name `name` the one locked (`dev`,
// `ino`)?  Not when the name is gone (removed, or renamed away) or names
// another file (one renamed onto it, or a new one made after a removal):
// the next writer locks that one.  A link at the name is not followed: it is
// not the file locked.  One look-up by name; ESTALE and the like are the
// look-up's own failures, reported as they are.
LockLoss file_at_name(const char *name, dev_t dev, ino_t ino) noexcept {
    struct stat st;
    while (kn::lstat_path(name, &st) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOENT) return {0, "the lock file was removed or renamed"};
        return {errno, nullptr};
    }
    if (st.st_dev != dev || st.st_ino != ino) return {0, "the lock file was replaced"};
    return {};
}

// Is the lock file on NFS?  Its client keeps a lock in the server's state
// for the client's lease (NFSv4) or in the lock manager (NFSv3), and differs
// from a local disk and from the FUSE clients in two ways that matter here:
// a blocked lock is not woken when the lock is released (the client asks
// again every 30 s), and a lock the server dropped while this client was out
// of reach (its lease expired) can be free again when it is back, so taking
// it again without waiting succeeds.  What it does answer then is I/O through
// the descriptor that held it: EIO.  A failed look counts as a local disk.
bool on_nfs(int fd) noexcept {
    struct statfs st;
    while (::fstatfs(fd, &st) != 0)
        if (errno != EINTR) return false;
    return static_cast<long>(st.f_type) == kNfsSuperMagic;
}

// One byte written through the lock's descriptor and synced: on NFS one WRITE
// to the server, made with the lock's state, which the client refuses (EIO)
// once it knows the server dropped that lock.  The lock file holds nothing
// else (the general path truncates it when it opens it).
int write_through_lock(int fd) noexcept {
    static const char byte = 0;
    for (;;) {
        if (::pwrite(fd, &byte, 1, 0) == 1) break;
        if (errno != EINTR) return errno;
    }
    return kn::fsync_retrying(fd);
}

// Right before a rename: does the lock held through `fd` on `file` (without
// a name: only the lock itself is asked) still exclude every other writer?
// On NFS, first a write through the lock (write_through_lock): a lock the
// server dropped while nobody holds it now answers nothing else.  Then the
// lock is taken again through the same descriptor without waiting, which
// changes nothing for a lock still held; where the file server forgot it (a
// restart) or dropped it (it lost sight of this client), that answers "in
// bad state", "would block" (another writer has it now) or a connection
// error.  Then the file at the name must still be the one locked.  On a
// local disk or a FUSE client two system calls (one round trip to the file
// server and one look-up by name); on NFS one WRITE more.
LockLoss lock_lost(int fd, const LockFile &file, const char *name) noexcept {
    if (file.remote)
        if (const int err = write_through_lock(fd)) return {err, nullptr, "a write through the lock failed"};
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return {errno, nullptr};
    if (name) return file_at_name(name, file.dev, file.ino);
    return {};
}

// The pause before the next attempt at a lock polled for (wait_for_lock): 1 ms,
// doubled each time up to 50 ms, so that a lock freed is taken within a few
// milliseconds of its release while a long wait costs ~20 calls a second.
long next_pause_ns(long pause_ns) noexcept {
    constexpr long kLongestPauseNs = 50'000'000;
    return pause_ns * 2 < kLongestPauseNs ? pause_ns * 2 : kLongestPauseNs;
}
constexpr long kFirstPauseNs = 1'000'000;

// Sleep `pause_ns` without the GIL: 0, or EINTR when a signal came.
int pause_for(long pause_ns) noexcept {
    struct timespec left = {0, pause_ns};
    return ::nanosleep(&left, nullptr) == 0 ? 0 : errno;
}

// The exclusive lock on `fd`, waited for: by the blocking call, or on NFS
// (`poll`), where that call is not woken by a release, by attempts without
// waiting with a pause between them.  The GIL is taken back after each
// attempt and pause, and a signal's handler runs there: an error it raises
// (KeyboardInterrupt) ends the wait at once.  0 when the lock is taken;
// -1 with the handler's error set; or the errno of the failure.
int wait_for_lock(int fd, bool poll) {
    for (long pause_ns = kFirstPauseNs;; pause_ns = next_pause_ns(pause_ns)) {
        const int err = kn::without_gil([&]() noexcept {
            if (!poll) return ::flock(fd, LOCK_EX) == 0 ? 0 : errno;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
            if (errno != EWOULDBLOCK) return errno;
            const int slept = pause_for(pause_ns);
            return slept ? slept : EWOULDBLOCK;
        });
        if (!err) return 0;
        if (err != EINTR && err != EWOULDBLOCK) return err;
        if (PyErr_CheckSignals() != 0) return -1;
    }
}

// The text of a LockLoss, for a message.
const char *reason_of(const LockLoss &loss) { return loss.what ? loss.what : std::strerror(loss.err); }

// self.lock_path named as text, as the file functions name a file.
Ref lock_file_name(PyObject *self) {
    Ref lock_path = kn::attr(self, KN_ID("lock_path"));
    return kn::require(PyOS_FSPath(lock_path.get()));
}

// Just before a save by `self` renames its file: when `self` holds the write
// lock, ask whether it still does (lock_lost).  When it does not, this
// writer's view of the registry may be stale, and another's acknowledged
// writes may stand in the file: nothing is renamed, the temporary file is
// removed, and the error says the lock was lost.
//
// What is left is the time between this answer and the rename, a few
// microseconds of this process's own work: a writer stopped in exactly that
// gap, while the lock vanishes and another host writes, still loses that
// host's write.
void confirm_write_lock(PyObject *self, const char *c_temp) {
    int fd;
    LockFile file;
    {
        // Copied under the lock: the entry's holder may let it go meanwhile.
        kn::MutexLock lock(held_locks_mutex);
        HeldLock *held = held_by(self);
        if (!held) return;  // a save without the lock, or a lock of another kind
        fd = held->fd;
        file.name = held->file.name;
        file.dev = held->file.dev;
        file.ino = held->file.ino;
        file.remote = held->file.remote;
    }
    const char *c_name = file.name ? PyBytes_AS_STRING(file.name.get()) : nullptr;
    const LockLoss loss = kn::without_gil([&]() noexcept { return lock_lost(fd, file, c_name); });
    if (!loss) return;
    {
        kn::MutexLock lock(held_locks_mutex);
        HeldLock *held = held_by(self);  // the same entry, unless its holder let it go meanwhile
        if (held && held->fd == fd) held->lost = true;
    }
    remove_temporary(c_temp);
    Ref lock_path = lock_file_name(self);
    Ref message = kn::require(PyUnicode_FromFormat(
        "the registry's write lock was lost before the save (%s%s%s); the registry was not replaced",
        loss.call ? loss.call : "", loss.call ? ": " : "", reason_of(loss)));
    raise_os_error_saying(ENOLCK, message.get(), lock_path.get());
}

// The lock file was not the file at its name each time it was locked.
[[noreturn]] void raise_lock_not_taken(PyObject *self, const LockLoss &loss) {
    Ref lock_path = lock_file_name(self);
    Ref message = kn::require(PyUnicode_FromFormat("the registry's write lock could not be taken (%s, %d times in a row)",
                                                   reason_of(loss), kFileSystemAttempts));
    raise_os_error_saying(ENOLCK, message.get(), lock_path.get());
}

// The serialised bytes to the temporary file, then renamed over the registry.
void replace_registry(PyObject *self, PyObject *temp, const char *data, Py_ssize_t size) {
    // The temporary file is owner-only from its creation and synced before the
    // rename, so neither a reader nor a crash can ever see a partial registry.
    Ref bits = owner_bits(false);
    const long mode = PyLong_AsLong(bits.get());
    if (mode == -1 && PyErr_Occurred()) kn::fail();
    Ref encoded_temp = encoded_fs_path(temp);
    const char *c_temp = PyBytes_AS_STRING(encoded_temp.get());
    write_private_file(temp, c_temp, data, size, static_cast<int>(mode & 07777));
    // The file's bits are set already, and the rename keeps them.  Setting
    // them again by name (the temporary file, then the registry file) is
    // what the general path does for callers who watch those calls; with
    // nothing changed (the gate) nobody can, and each one is a trip to the
    // server on a network file system.
    const bool plain = fast::plain_save(self, temp);
    Ref path;
    try {
        if (!plain) kn::method(temp, KN_ID("chmod"), bits.get());
        path = kn::attr(self, KN_ID("path"));
    } catch (const kn::PyErrorSet &) {
        PyObject *error = PyErr_GetRaisedException();
        remove_temporary(c_temp);
        PyErr_SetRaisedException(error);
        throw;
    }
    confirm_write_lock(self, c_temp);
    try {
        kn::method(temp, KN_ID("replace"), path.get());
    } catch (const kn::PyErrorSet &) {
        // The registry file is untouched; take the temporary file away and
        // let the original error, as it is, reach the caller.
        PyObject *error = PyErr_GetRaisedException();
        remove_temporary(c_temp);
        PyErr_SetRaisedException(error);
        throw;
    }
    sync_parent_directory(path.get());
    remove_leftovers(c_temp);

    if (plain) return;
    path = kn::attr(self, KN_ID("path"));
    kn::method(path.get(), KN_ID("chmod"), bits.get());
}

// _save(self, users: list[dict]) -> None
Ref save(PyObject *const *args) {
    PyObject *self = args[0];
    PyObject *users = args[1];
    Ref temp = temporary_path(self);

    // Serialise: natively when json.dumps is the standard one and the records
    // are plain, otherwise through whatever json.dumps is bound now.
    std::string fast_bytes;
    if (fast::serialise(users, fast_bytes)) {
        replace_registry(self, temp.get(), fast_bytes.data(), static_cast<Py_ssize_t>(fast_bytes.size()));
        return Ref::borrow(Py_None);
    }
    Ref json = g(KN_ID("json"));
    Ref two = kn::require(PyLong_FromLong(2));
    Ref dumps = kn::attr(json.get(), KN_ID("dumps"));
    Ref text = kn::call_kw(dumps.get(), {users}, {Py_False, two.get()}, KN_NAMES("ensure_ascii", "indent"));
    if (!PyUnicode_Check(text.get()))
        kn::raise_format(PyExc_TypeError, "data must be str, not %.200s", Py_TYPE(text.get())->tp_name);
    Ref data = kn::require(PyUnicode_AsUTF8String(text.get()));
    replace_registry(self, temp.get(), PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()));
    return Ref::borrow(Py_None);
}

}  // namespace

void text_edit::write_registry(PyObject *self, const char *data, Py_ssize_t size) {
    Ref temp = temporary_path(self);
    replace_registry(self, temp.get(), data, size);
}

namespace {

// ---- _locked: a native generator under contextlib.contextmanager ------------
//
// Equivalent of:
//     self.lock_path.touch(exist_ok=True)
//     with self.lock_path.open("w") as lock_file:
//         if _FCNTL_AVAILABLE: fcntl.flock(lock_file, fcntl.LOCK_EX)  # on NFS: polled (see flock)
//         try:
//             yield
//         finally:
//             if _FCNTL_AVAILABLE: fcntl.flock(lock_file, fcntl.LOCK_UN)

struct LockGenerator {
    PyObject_HEAD
    kn::GenState state;
    PyObject *owner;      // the MCPMirrel instance
    PyObject *lock_file;  // what the lock file's __enter__ returned, while suspended
    PyObject *lock_exit;  // the lock file's bound __exit__, while suspended
    PyObject *weakrefs;
    HeldLock held;        // registered while suspended with the lock taken by fcntl.flock itself

    static constexpr bool coroutine = false;
    static kn::Step resume(LockGenerator *gen, kn::GenState from, PyObject *arg, bool thrown);
    static PyObject *delegate(LockGenerator *) { return nullptr; }
    static void clear_frame(LockGenerator *gen) {
        unhold_lock(gen->held);  // and lets its name go
        Py_CLEAR(gen->owner);
        Py_CLEAR(gen->lock_file);
        Py_CLEAR(gen->lock_exit);
    }
    static void never_started(LockGenerator *) {}
};

using LockCore = kn::Generator<LockGenerator>;

PyTypeObject *lock_generator_type();

// fcntl.flock and io.TextIOWrapper as bound at import: a lock taken by that
// function on a file object of that type is a real lock on a known
// descriptor, which a save can check before its rename.
PyObject *original_flock = nullptr;
PyTypeObject *text_file_type = nullptr;

// The general path's fcntl.flock(lock_file, fcntl.<operation_name>); true
// when it was the real exclusive lock on the descriptor `*fd`, with
// `*remote` telling whether that descriptor is on NFS.  There the blocking
// call is not woken by a release (see on_nfs): the lock is waited for by
// fcntl.flock(lock_file, LOCK_EX | LOCK_NB) again and again, with the pauses
// of wait_for_lock between them.  Only when fcntl.flock is the function bound
// at import and the file a plain text file (whose descriptor is known without
// running any code of the caller's): a replacement of fcntl.flock sees the
// one call it always saw.
bool flock(PyObject *lock_file, PyObject *operation_name, int *fd = nullptr, bool *remote = nullptr) {
    Ref available = g(KN_ID("_FCNTL_AVAILABLE"));
    if (!kn::truthy(available.get())) return false;
    Ref fcntl = g(KN_ID("fcntl"));
    Ref flock_fn = kn::attr(fcntl.get(), KN_ID("flock"));
    Ref fcntl_again = g(KN_ID("fcntl"));
    Ref operation = kn::attr(fcntl_again.get(), operation_name);
    bool exclusive = fd && flock_fn.get() == original_flock && Py_TYPE(lock_file) == text_file_type &&
                     PyLong_CheckExact(operation.get());
    if (exclusive) {
        int overflow = 0;
        exclusive = PyLong_AsLongAndOverflow(operation.get(), &overflow) == LOCK_EX && !overflow;
    }
    if (!exclusive) {
        kn::call(flock_fn.get(), lock_file, operation.get());
        return false;
    }
    *fd = PyObject_AsFileDescriptor(lock_file);
    if (*fd < 0) kn::fail();
    const int raw = *fd;
    *remote = kn::without_gil([&]() noexcept { return on_nfs(raw); });
    if (!*remote) {
        kn::call(flock_fn.get(), lock_file, operation.get());
        return true;
    }
    Ref without_waiting = kn::require(PyLong_FromLong(LOCK_EX | LOCK_NB));
    for (long pause_ns = kFirstPauseNs;; pause_ns = next_pause_ns(pause_ns)) {
        try {
            kn::call(flock_fn.get(), lock_file, without_waiting.get());
            return true;
        } catch (const kn::PyErrorSet &) {
            if (!PyErr_ExceptionMatches(PyExc_BlockingIOError)) throw;
            PyErr_Clear();
        }
        (void)kn::without_gil([&]() noexcept { return pause_for(pause_ns); });
        if (PyErr_CheckSignals() != 0) kn::fail();
    }
}

// First step: take the lock and suspend inside the with statement (its bound
// __exit__ is kept until the generator resumes).  False when the statement
// suppressed an error of taking the lock: the body then ends without yielding.
//
// A create that answers "exists" (seen on a shared file system when clients
// create the lock file at once) means the file is there: the touch is done,
// and the open is tried again (bounded).
//
// A lock taken by fcntl.flock itself on the file object's descriptor is
// confirmed to be on the file at the lock file's name (see take_write_lock);
// when it is not, it is let go as the end of the block lets it go (unlock,
// then leave the with statement) and all of it is done again (bounded).
bool lock_start(LockGenerator *gen) {
    for (int attempt = 1;; attempt++) {
        Ref lock_path = kn::attr(gen->owner, KN_ID("lock_path"));
        refuse_special_file(lock_path.get(), true);
        try {
            kn::method_kw(lock_path.get(), KN_ID("touch"), {}, {Py_True}, KN_NAMES("exist_ok"));
        } catch (const kn::PyErrorSet &) {
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
        Ref w = kn::text("w");
        Ref lock_file;
        for (int opening = 1; !lock_file; opening++) {
            lock_path = kn::attr(gen->owner, KN_ID("lock_path"));
            try {
                lock_file = kn::method(lock_path.get(), KN_ID("open"), w.get());
            } catch (const kn::PyErrorSet &) {
                if (opening == kFileSystemAttempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
                PyErr_Clear();
            }
        }
        Ref entered;
        kn::With with = kn::With::enter(lock_file.get(), &entered);
        int fd = -1;
        bool real = false;
        LockFile file;
        bool remote = false;
        try {
            real = flock(entered.get(), KN_ID("LOCK_EX"), &fd, &remote);
            file.remote = remote;
            if (real) file.name = file_system_name(lock_path.get(), false);  // the name it was opened by
        } catch (const kn::PyErrorSet &) {
            if (with.exit_with_error()) return false;
        }
        LockLoss moved;
        if (real && file.name) {
            const char *c_name = PyBytes_AS_STRING(file.name.get());
            moved = kn::without_gil([&]() noexcept {
                struct stat st;
                if (kn::stat_fd(fd, &st) != 0) return LockLoss{errno, nullptr};
                file.dev = st.st_dev;
                file.ino = st.st_ino;
                return file_at_name(c_name, st.st_dev, st.st_ino);
            });
        }
        if (!moved) {
            if (real && file.remote && file.name) {
                const char *c_name = PyBytes_AS_STRING(file.name.get());
                kn::without_gil([&]() noexcept { refresh_directory_of(c_name); });
            }
            if (real) hold_lock(gen->held, gen->owner, fd, std::move(file));
            gen->lock_file = entered.release();
            gen->lock_exit = with.release_exit().release();
            return true;
        }
        try {
            if (moved.err) raise_os_error(moved.err, lock_file_name(gen->owner).get());
            flock(entered.get(), KN_ID("LOCK_UN"));
        } catch (const kn::PyErrorSet &) {
            if (with.exit_with_error()) return false;
        }
        with.exit();
        if (attempt == kFileSystemAttempts) raise_lock_not_taken(gen->owner, moved);
    }
}

// Resume after the yield: `exc` null for a normal resume, else the error thrown
// in.  Runs the finally clause and leaves the with statement; the body then
// ends, by returning (a normal resume, or an error the statement suppressed)
// or by raising.
void lock_finish(LockGenerator *gen, Ref exc) {
    Ref lock_file = Ref::steal(gen->lock_file);
    gen->lock_file = nullptr;
    kn::With with = kn::With::resume(Ref::steal(gen->lock_exit));
    gen->lock_exit = nullptr;
    Ref pending = std::move(exc);
    const bool lost = unhold_lock(gen->held);
    {
        // The finally clause runs while the thrown error is being handled.
        kn::Handling handling(pending.get());
        try {
            flock(lock_file.get(), KN_ID("LOCK_UN"));
        } catch (const kn::PyErrorSet &) {
            // A lock found lost cannot be released: the error that says so
            // stays.  After a block that completed, "in bad state" is not a
            // failure either (see release_write_lock): its write stands.
            if (lost && pending && PyErr_ExceptionMatches(PyExc_OSError)) PyErr_Clear();
            else if (pending || !drop_os_error(EBADFD)) pending = Ref::steal(PyErr_GetRaisedException());
        }
    }
    if (!pending) {
        // The close, likewise.
        try {
            with.exit();
        } catch (const kn::PyErrorSet &) {
            if (!drop_os_error(EBADFD)) throw;
        }
        return;
    }
    PyErr_SetRaisedException(pending.release());
    with.exit_with_error();
}

kn::Step LockGenerator::resume(LockGenerator *gen, kn::GenState from, PyObject *, bool thrown) {
    if (from == kn::GenState::Created) {
        if (thrown) kn::fail();  // raised before the first statement
        if (lock_start(gen)) return {true, Ref::borrow(Py_None)};
        return {false, Ref::borrow(Py_None)};
    }
    lock_finish(gen, thrown ? Ref::steal(PyErr_GetRaisedException()) : Ref());
    return {false, Ref::borrow(Py_None)};
}

LockGenerator *as_lock(PyObject *self) { return reinterpret_cast<LockGenerator *>(self); }

PyObject *lock_iternext(PyObject *self) { return LockCore::iternext(as_lock(self)); }

PyObject *lock_send(PyObject *self, PyObject *value) { return LockCore::send(as_lock(self), value); }

PyObject *lock_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return LockCore::throw_(as_lock(self), args, nargs);
}

PyObject *lock_close(PyObject *self, PyObject *) { return LockCore::close(as_lock(self)); }

void lock_finalize(PyObject *self) { LockCore::finalize(as_lock(self)); }

int lock_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *gen = as_lock(self);
    Py_VISIT(gen->owner);
    Py_VISIT(gen->lock_file);
    Py_VISIT(gen->lock_exit);
    return 0;
}

int lock_clear(PyObject *self) {
    LockGenerator::clear_frame(as_lock(self));
    return 0;
}

void lock_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    auto *gen = reinterpret_cast<LockGenerator *>(self);
    if (gen->weakrefs) PyObject_ClearWeakRefs(self);
    lock_clear(self);
    gen->held.~HeldLock();
    PyObject_GC_Del(self);
}

PyObject *lock_gi_running(PyObject *self, void *) { return PyBool_FromLong(LockCore::running(as_lock(self))); }
PyObject *lock_gi_suspended(PyObject *self, void *) { return PyBool_FromLong(LockCore::suspended(as_lock(self))); }
#if PY_VERSION_HEX >= 0x030F0000
PyObject *lock_gi_state(PyObject *self, void *) { return LockCore::state_name(as_lock(self)); }  // inspect reads it
#endif

PyMethodDef lock_methods[] = {
    {"send", lock_send, METH_O, "send(value) -> resume the generator with a value."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(lock_throw)), METH_FASTCALL,
     "throw(exc) -> raise an exception at the point where the generator is suspended."},
    {"close", lock_close, METH_NOARGS, "close() -> raise GeneratorExit inside the generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lock_getset[] = {
    {"gi_running", lock_gi_running, nullptr, nullptr, nullptr},
    {"gi_suspended", lock_gi_suspended, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030F0000
    {"gi_state", lock_gi_state, nullptr, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_lock_generator_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "kelvra.mcp.mirrel.registry_lock";
    t.tp_basicsize = sizeof(LockGenerator);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Generator behind MCPMirrel._locked: holds the registry write lock while suspended.";
    t.tp_dealloc = lock_dealloc;
    t.tp_traverse = lock_traverse;
    t.tp_clear = lock_clear;
    t.tp_weaklistoffset = offsetof(LockGenerator, weakrefs);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = lock_iternext;
    t.tp_methods = lock_methods;
    t.tp_getset = lock_getset;
    t.tp_finalize = lock_finalize;
    return t;
}

PyTypeObject *lock_generator_type() {
    static PyTypeObject type = make_lock_generator_type();
    return &type;
}

// _locked(self) -> Iterator[None]: the generator itself; contextmanager wraps it.
Ref locked(PyObject *const *args) {
    auto *gen = PyObject_GC_New(LockGenerator, lock_generator_type());
    if (!gen) kn::fail();
    gen->owner = Py_NewRef(args[0]);
    gen->lock_file = nullptr;
    gen->lock_exit = nullptr;
    gen->weakrefs = nullptr;
    new (&gen->held) HeldLock();
    gen->state = kn::GenState::Created;
    PyObject_GC_Track(gen);
    return Ref::steal(reinterpret_cast<PyObject *>(gen));
}

const Param init_params[] = {{"self"}, {"base_dir", "Path | None", Check::None, Default::None}};
const Param self_param[] = {{"self"}};
const Param save_params[] = {{"self"}, {"users", "list[dict]", Check::List}};

}  // namespace

void ready_lock_generator_type() {
    kn::check(PyType_Ready(lock_generator_type()));
    static bool registered = false;  // once per process: a forked child inherits the handler
    if (registered) return;
    if (const int err = ::pthread_atfork(nullptr, nullptr, forget_held_locks)) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        kn::fail();
    }
    registered = true;
}

void capture_lock_originals(PyObject *ns) {
    if (original_flock) return;
    PyObject *found = nullptr;  // bound by the module body when the import succeeded
    if (!kn::check(PyDict_GetItemRef(ns, KN_ID("fcntl"), &found))) return;
    Ref fcntl = Ref::steal(found);
    if (!PyModule_CheckExact(fcntl.get())) return;
    if (!kn::check(PyDict_GetItemRef(PyModule_GetDict(fcntl.get()), KN_ID("flock"), &found))) return;
    Ref flock_fn = Ref::steal(found);
    if (!PyCFunction_Check(flock_fn.get())) return;
    Ref io = kn::require(PyImport_ImportModule("io"));
    Ref text_file = kn::attr(io.get(), KN_ID("TextIOWrapper"));
    if (!PyType_Check(text_file.get())) return;
    original_flock = flock_fn.release();  // kept for the process
    text_file_type = reinterpret_cast<PyTypeObject *>(text_file.release());
}

void raise_not_regular_file(PyObject *path) {
    Ref filename = kn::require(PyOS_FSPath(path));  // named as text, as the file functions do
    Ref message = kn::text("not a regular file");
    raise_os_error_saying(EINVAL, message.get(), filename.get());
}

void refuse_special_file(PyObject *path, bool lock) {
    Ref encoded = file_system_name(path, true);
    if (!encoded) return;
    const char *c_path = PyBytes_AS_STRING(encoded.get());
    const bool special = kn::without_gil([&]() noexcept {
        struct stat st;
        if (!lock) return kn::stat_path(c_path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        // Opened for writing without creating, blocking or following a link:
        // a FIFO without a reader answers ENXIO, a link ELOOP.
        kn::Fd fd(::open(c_path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!fd) return errno == ENXIO || errno == ELOOP;
        return kn::stat_fd(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    });
    if (special) raise_not_regular_file(path);
}

bool drop_os_error(int err) {
    PyObject *raised = PyErr_GetRaisedException();
    if (raised && PyErr_GivenExceptionMatches(raised, PyExc_OSError)) {
        // The instance's own field: reading it runs no code.
        PyObject *number = reinterpret_cast<PyOSErrorObject *>(raised)->myerrno;
        int overflow = 0;  // an out-of-range number is not `err`, and raises nothing here
        if (number && PyLong_CheckExact(number) && PyLong_AsLongAndOverflow(number, &overflow) == err && !overflow) {
            Py_DECREF(raised);
            return true;
        }
    }
    PyErr_SetRaisedException(raised);
    return false;
}

bool take_write_lock(PyObject *self, kn::Fd &fd, LockFile &file) {
    Ref encoded;
    if (!fast::plain_lock_path(self, encoded)) return false;
    const char *c_path = PyBytes_AS_STRING(encoded.get());
    for (int attempt = 1;; attempt++) {
        struct stat st;
        fd = kn::without_gil([&]() noexcept {
            // Created with the process default bits, as the general path does;
            // never truncated (it is empty) and never written.  "Exists" from a
            // create means it is there: open it again (bounded).
            // Without blocking and without following a link: a FIFO or a link
            // planted there is refused (by the general path, which says so),
            // never waited on or written through.
            for (int opening = 1;; opening++) {
                kn::Fd opened(
                    ::open(c_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
                if (opened) {
                    if (kn::stat_fd(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kn::Fd();
                    return opened;
                }
                if (errno != EEXIST || opening == kFileSystemAttempts) return opened;
            }
        });
        if (!fd) return false;  // the general path reports why
        const int raw = fd.get();
        const bool remote = kn::without_gil([&]() noexcept { return on_nfs(raw); });
        if (const int err = wait_for_lock(raw, remote)) {
            (void)fd.close();
            if (err > 0) {
                errno = err;
                PyErr_SetFromErrno(PyExc_OSError);
            }
            kn::fail();
        }
        // The file locked must still be the one at the name: one removed or
        // replaced while this writer opened it or waited for its lock is
        // not the one the next writer locks.  Then it is let go (closing
        // releases its lock) and the file at the name now is locked instead.
        const LockLoss moved = kn::without_gil([&]() noexcept {
            LockLoss found = file_at_name(c_path, st.st_dev, st.st_ino);
            if (found) (void)fd.close();
            return found;
        });
        if (!moved) {
            if (remote) kn::without_gil([&]() noexcept { refresh_directory_of(c_path); });
            file.name = std::move(encoded);
            file.dev = st.st_dev;
            file.ino = st.st_ino;
            file.remote = remote;
            return true;
        }
        if (moved.err) raise_os_error(moved.err, lock_file_name(self).get());
        if (attempt == kFileSystemAttempts) raise_lock_not_taken(self, moved);
    }
}

void hold_lock(HeldLock &held, PyObject *owner, int fd, LockFile file) {
    LockFile before;  // an entry's name is let go after the lock
    kn::MutexLock lock(held_locks_mutex);
    before = std::move(held.file);
    held.owner = owner;
    held.fd = fd;
    held.file = std::move(file);
    held.lost = false;
    held.generation = held_generation;
    held.prev = nullptr;
    held.next = held_locks;
    if (held_locks) held_locks->prev = &held;
    held_locks = &held;
    held.linked = true;
}

bool unhold_lock(HeldLock &held) {
    LockFile file;  // the entry's name is let go after the lock
    kn::MutexLock lock(held_locks_mutex);
    if (!held.linked) return held.lost;
    // An entry made before a fork, in the child: no longer in the list.
    if (held.generation == held_generation) {
        if (held.prev) held.prev->next = held.next;
        else held_locks = held.next;
        if (held.next) held.next->prev = held.prev;
    }
    held.prev = held.next = nullptr;
    held.linked = false;
    file = std::move(held.file);
    return held.lost;
}

void release_write_lock(kn::Fd &fd, bool lost) {
    if (!fd) return;
    const int raw = fd.get();
    struct Outcome {
        int unlock = 0;
        int close = 0;
    };
    const Outcome out = kn::without_gil([&]() noexcept {
        Outcome o;
        while (::flock(raw, LOCK_UN) != 0) {
            if (errno != EINTR) {
                o.unlock = errno;
                break;
            }
        }
        o.close = fd.close();  // releases the lock in any case
        return o;
    });
    if (!out.unlock && !out.close) return;
    // "In bad state": the file server forgot the lock (a restart) and the
    // client will not revive it.  After a block that completed, its write
    // stands (confirmed under the lock before the rename): there is
    // nothing left to release, and reporting a failure would have the
    // caller repeat an addition or lose the key of a rotation that landed.
    const bool vanished = (!out.unlock || out.unlock == EBADFD) && (!out.close || out.close == EBADFD);
    if (vanished && !PyErr_Occurred()) return;
    PyObject *pending = PyErr_GetRaisedException();
    if ((!out.unlock || lost) && pending) {
        PyErr_SetRaisedException(pending);  // the error of the block stays the one raised
        return;
    }
    errno = out.unlock ? out.unlock : out.close;
    PyErr_SetFromErrno(PyExc_OSError);
    if (pending) {
        PyObject *failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, pending);
        PyErr_SetRaisedException(failure);
    }
    kn::fail();
}

const kn::FuncSpec init_spec = {
    "__init__", "MCPMirrel.__init__", nullptr, init_params, 2, nullptr, Check::None, init,
};

const kn::FuncSpec load_spec = {
    "_load", "MCPMirrel._load", "读取用户注册表，文件不存在时返回空列表。", self_param, 1, "list[dict]", Check::List, load,
};

const kn::FuncSpec save_spec = {
    "_save", "MCPMirrel._save", "原子写入用户注册表，避免并发写导致 JSON 损坏。", save_params, 2, "None", Check::None,
    save,
};

const kn::FuncSpec locked_spec = {
    "_locked",
    "MCPMirrel._locked",
    "写操作文件锁；Windows 无 fcntl 时退化为单进程锁语义。",
    self_param,
    1,
    "Iterator[None]",
    Check::None,
    locked,
    false,  // coroutine
    false,  // takes_no_arguments
    true,   // generator: contextmanager wraps a generator function
};

}  // namespace mirrel
