// What the native modules take from the interpreter beyond its public C API,
// in one place.  Each item has no public equivalent; each is used only on the
// versions it was checked against (their headers and behaviour), and a build
// for any other version stops here, naming what to check, instead of
// compiling against a layout or a function that may have changed.
//
// Everything else goes through the public API: special-method look-ups walk
// the MRO with PyType_GetDict (with.hpp), the gate reads functions with
// PyFunction_GetCode/GetDefaults/GetKwDefaults, code objects are read as
// attributes.
#pragma once

#include "ref.hpp"

#include <frameobject.h>

namespace kn::unstable {

// sys.get_coroutine_origin_tracking_depth() of the running thread, read where
// the interpreter reads it when it creates a coroutine: the thread state's
// field (cpython/pystate.h).  Checked on 3.13, 3.14 and 3.15.
inline int coroutine_origin_tracking_depth() {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x03100000
    return PyThreadState_Get()->coroutine_origin_tracking_depth;
#else
#error "check PyThreadState.coroutine_origin_tracking_depth (cpython/pystate.h) on this Python version"
#endif
}

// A new frame object for `code` with `globals` (a new reference), as shown
// by an interpreter coroutine that has not finished: PyFrame_New
// (cpython/frameobject.h), the only way to make one.  Checked on 3.13, 3.14
// and 3.15.
inline Ref new_frame(PyObject *code, PyObject *globals) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x03100000
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
    return require(reinterpret_cast<PyObject *>(frame));
#else
#error "check PyFrame_New (cpython/frameobject.h) on this Python version"
#endif
}

}  // namespace kn::unstable
