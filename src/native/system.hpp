// System calls made without the interpreter lock, shared by both modules.
//
// The lock is released only through `without_gil(...)`: its body must be
// noexcept (checked at compile time) and must not allocate, so that nothing can
// unwind past the release or touch the interpreter while it runs.  Whatever
// the body needs (paths, buffers of a known size) is prepared before.  The lock
// is taken back when the scope ends, however it ends.
#pragma once

#include "ref.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace kn {

// Releases the interpreter lock for its lifetime.
class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

private:
    PyThreadState *state_;
};

// Run `body` with the interpreter lock released; its result is handed back.
template <class F>
auto without_gil(F &&body) noexcept -> decltype(body()) {
    static_assert(std::is_nothrow_invocable_v<F &>, "a body run without the interpreter lock must be noexcept");
    GilReleased released;
    return body();
}

// An owned file descriptor, closed exactly once.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            (void)close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { (void)close(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Close now: 0, or the errno of the failure.  On Linux the descriptor is
    // gone even when close reports EINTR, so that counts as closed (retrying
    // could close a descriptor another thread has just been given).
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc == 0 || errno == EINTR) return 0;
        return errno;
    }

private:
    int fd_ = -1;
};

// fsync, retried when a signal interrupts it; 0 or the errno of the failure.
inline int fsync_retrying(int fd) noexcept {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// ---- System calls older C libraries reach too ------------------------------
//
// The wheel runs on every Linux with glibc 2.17 or newer.  The linker binds a
// call to the newest version of a symbol the building C library offers, and
// glibc 2.33 gave stat, lstat, fstat and fstatat new function symbols, glibc
// 2.25 added getrandom: called directly, they would make the modules refuse
// to load on older systems.  These wrappers make the same system calls
// through syscall(2), which every glibc exports.  On x86-64 the C library's
// struct stat is the kernel's own; elsewhere the C library's functions are
// called.  Each returns 0, or -1 with errno set, as the C functions do.

#if defined(__x86_64__) && defined(__LP64__) && defined(SYS_newfstatat) && defined(SYS_fstat)
#define KN_STAT_BY_SYSCALL 1
static_assert(sizeof(struct stat) == 144, "struct stat is not the kernel's");
#endif

inline int stat_at(int dir_fd, const char *path, struct stat *st, int flags) noexcept {
#ifdef KN_STAT_BY_SYSCALL
    return static_cast<int>(::syscall(SYS_newfstatat, dir_fd, path, st, flags));
#else
    return ::fstatat(dir_fd, path, st, flags);
#endif
}

// stat(2)
inline int stat_path(const char *path, struct stat *st) noexcept { return stat_at(AT_FDCWD, path, st, 0); }

// lstat(2)
inline int lstat_path(const char *path, struct stat *st) noexcept {
    return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

// fstat(2)
inline int stat_fd(int fd, struct stat *st) noexcept {
#ifdef KN_STAT_BY_SYSCALL
    return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
    return ::fstat(fd, st);
#endif
}

// Fill `buf` from the kernel's random source (getrandom(2), blocking until it
// is seeded, retried when a signal interrupts it); false when that fails,
// e.g. on a kernel without the call (ENOSYS): the caller then falls back to
// what Python's os.urandom does.
inline bool random_fill(void *buf, size_t size) noexcept {
#ifdef SYS_getrandom
    auto *p = static_cast<unsigned char *>(buf);
    while (size) {
        const long n = ::syscall(SYS_getrandom, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
#else
    (void)buf;
    return size == 0;
#endif
}

}  // namespace kn
