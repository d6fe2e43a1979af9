// Scanner and parser: for any bytes, what the native code decides agrees with
// the general path (the file read as UTF-8, then json.loads).
//   - parse() answers (values equal to json.loads's, types, key order, NaN
//     and signed zeros included) or declines; it never answers where the
//     general path raises, and never leaves an exception set;
//   - index_hashes() accepts a document only when the general path reads it
//     as a list, and then indexes each of its entries;
//   - dump_indent2() of what the general path read writes exactly the bytes
//     json.dumps(..., indent=2, ensure_ascii=False) writes, or declines.
#include "harness.hpp"
#include "json_fast.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

PyObject *nan_value;
PyObject *pos_inf;
PyObject *neg_inf;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    harness::start();
    // The standard decoder's constants, as the module takes them at import.
    PyObject *decoder = PyImport_ImportModule("json.decoder");
    if (!decoder) harness::fail("import json.decoder");
    nan_value = PyObject_GetAttrString(decoder, "NaN");
    pos_inf = PyObject_GetAttrString(decoder, "PosInf");
    neg_inf = PyObject_GetAttrString(decoder, "NegInf");
    if (!nan_value || !pos_inf || !neg_inf) harness::fail("json.decoder constants");
    Py_DECREF(decoder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    const char *data = reinterpret_cast<const char *>(bytes);
    PyObject *fast = mirrel::json_fast::parse(data, size, nan_value, pos_inf, neg_inf).release();
    if (PyErr_Occurred()) harness::fail("parse left an exception set (result %p)", static_cast<void *>(fast));
    const mirrel::json_fast::HashIndex index = mirrel::json_fast::index_hashes(data, size);
    harness::collect_now_and_then();
    // Parsed again (before the oracle runs), then freed: no list or dict it made is left.
    const Py_ssize_t before = harness::young_objects();
    mirrel::json_fast::parse(data, size, nan_value, pos_inf, neg_inf).reset();
    const Py_ssize_t after = harness::young_objects();
    if (after != before) harness::fail("parse left %zd list or dict objects alive", after - before);

    PyObject *general = harness::load(data, size);
    if (!general) {
        if (fast)
            harness::fail("parse answered %s where the general path raises %s", harness::repr(fast).c_str(),
                          harness::load_error(data, size).c_str());
        if (index.valid) harness::fail("index_hashes accepted a document the general path refuses: %s",
                                       harness::load_error(data, size).c_str());
        return 0;
    }
    if (fast && !harness::same(fast, general))
        harness::fail("parse gave %s, json.loads %s", harness::repr(fast).c_str(), harness::repr(general).c_str());
    if (index.valid) {
        if (!PyList_CheckExact(general)) harness::fail("index_hashes accepted a document that is not a list");
        if (static_cast<size_t>(PyList_GET_SIZE(general)) != index.entries.size())
            harness::fail("index_hashes found %zu entries, json.loads %zd", index.entries.size(),
                          PyList_GET_SIZE(general));
    }
    std::string dumped;
    const bool wrote = mirrel::json_fast::dump_indent2(general, dumped);
    if (PyErr_Occurred()) harness::fail("dump_indent2 left an exception set");
    if (wrote) {
        PyObject *expected = harness::ask("save_bytes", general);
        if (expected == Py_None) harness::fail("dump_indent2 wrote a text; json.dumps raises");
        if (std::string_view(PyBytes_AS_STRING(expected), static_cast<size_t>(PyBytes_GET_SIZE(expected))) != dumped)
            harness::fail("dump_indent2 wrote\n%s\njson.dumps\n%s", dumped.substr(0, 600).c_str(),
                          std::string(PyBytes_AS_STRING(expected)).substr(0, 600).c_str());
        Py_DECREF(expected);
    }
    Py_XDECREF(fast);
    Py_DECREF(general);
    return 0;
}
