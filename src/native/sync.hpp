// State shared between threads, for both modules.
//
// With the GIL, one thread runs at a time and only where it lets go of the
// interpreter (a blocking call, Python code) can another one step in.  The
// free-threaded build (Py_GIL_DISABLED) runs threads truly at once, so every
// piece of state that more than one thread can reach is one of:
//   - per object, behind the object's critical section (CriticalSection,
//     load_field, store_field: a Python object's own lock, which a thread
//     lets go while it waits on another one, so that none waits on the other
//     for ever); on a build with the GIL it compiles to nothing;
//   - process-wide, behind a Mutex (PyMutex): held only for a few stores or
//     copies, never across a call that may run Python code, release the
//     interpreter or wait on anything else, and so never while detached;
//   - an atomic, when it is one word;
//   - made once at import and never changed after.
// "With the GIL held" in the comments of this code means "with the thread
// attached to the interpreter" on the free-threaded build.
#pragma once

#include "ref.hpp"

namespace kn {

// A process-wide lock for a few stores or copies (see above).
class Mutex {
public:
    void lock() noexcept { PyMutex_Lock(&m_); }
    void unlock() noexcept { PyMutex_Unlock(&m_); }
    // In a forked child, whose other threads are gone with whatever they held.
    void reset_after_fork() noexcept { m_ = PyMutex{}; }

private:
    PyMutex m_{};
};

class MutexLock {
public:
    explicit MutexLock(Mutex &m) noexcept : m_(m) { m_.lock(); }
    ~MutexLock() { m_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &m_;
};

// The critical section of one object for the lifetime of the scope.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject *op) noexcept { PyCriticalSection_Begin(&cs_, op); }
    ~CriticalSection() { PyCriticalSection_End(&cs_); }
#else
    explicit CriticalSection(PyObject *) noexcept {}
#endif
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection cs_;
#endif
};

// A borrowed object held for the lifetime of the scope where, without the
// GIL, another thread may let it go meanwhile (one read from a container
// whose critical section may be suspended); with the GIL, nothing.
class Hold {
public:
#ifdef Py_GIL_DISABLED
    explicit Hold(PyObject *o) noexcept : ref_(Ref::borrow(o)) {}
#else
    explicit Hold(PyObject *) noexcept {}
#endif
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
#ifdef Py_GIL_DISABLED
    Ref ref_;
#endif
};

// A reference field of `owner`, read under its critical section (a new
// reference, or null).
inline Ref load_field(PyObject *owner, PyObject *const &slot) noexcept {
    CriticalSection cs(owner);
    return Ref::borrow(slot);
}

// Set a reference field of `owner` to `value` (a reference given up by the
// caller, or null).  The old one is let go after the section ends: its
// finaliser may run Python code.
inline void store_field(PyObject *owner, PyObject *&slot, PyObject *value) noexcept {
    PyObject *old;
    {
        CriticalSection cs(owner);
        old = slot;
        slot = value;
    }
    Py_XDECREF(old);
}

// Set the field to `value` (given up by the caller) only if it is still
// null; the field's value afterwards, a new reference.
inline Ref store_field_once(PyObject *owner, PyObject *&slot, PyObject *value) noexcept {
    PyObject *unused = value;
    Ref now;
    {
        CriticalSection cs(owner);
        if (!slot) {
            slot = value;
            unused = nullptr;
        }
        now = Ref::borrow(slot);
    }
    Py_XDECREF(unused);
    return now;
}

}  // namespace kn
