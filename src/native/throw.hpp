// Shared by the native generator and coroutine types: the exception that
// throw(typ[, val[, tb]]) raises.
#pragma once

#include "ref.hpp"

namespace kn {

// The exception instance that throw(typ[, val[, tb]]) raises (new reference),
// or null with a TypeError for the caller when the arguments are unusable.
// As with the interpreter's normalisation, a failure while instantiating an
// exception class is itself the exception raised.
inline PyObject *exception_to_throw(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && PyException_SetTraceback(typ, tb) < 0) return nullptr;
        return Py_NewRef(typ);
    }
    if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject *exc = nullptr;
    int is_instance = 0;
    if (val && PyExceptionInstance_Check(val))
        is_instance = PyObject_IsSubclass(reinterpret_cast<PyObject *>(Py_TYPE(val)), typ);
    if (is_instance > 0) {
        exc = Py_NewRef(val);
    } else if (is_instance == 0) {
        if (!val || val == Py_None) exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
        else exc = PyObject_CallOneArg(typ, val);
        if (exc && !PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_CLEAR(exc);
        }
    }
    if (!exc) {
        exc = PyErr_GetRaisedException();
        PyObject *own_tb = PyException_GetTraceback(exc);
        if (own_tb) {
            Py_DECREF(own_tb);
            return exc;
        }
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

}  // namespace kn
