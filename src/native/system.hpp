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

}  // namespace kn
