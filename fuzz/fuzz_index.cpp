// Verification index: for any document the index accepts and any key hash,
// the index finds exactly the entry verify_api_key's linear scan finds (the
// first whose str(entry.get("api_key_hash", "")) equals the hash under
// hmac.compare_digest), finds none only when the scan finds none, and hands
// over (Fallback) wherever the scan would raise.  The matching entry parsed
// alone (what verification then builds its answer from) equals the entry of
// the whole document, and every entry's recorded hash agrees with the parsed one.
//
// Input: one selector byte, then
//   selector < 0x80: the document; the hash looked for is the selector-th
//     plain hash the document holds (or a hash nobody holds);
//   selector >= 0x80: one length byte and that many bytes (made ASCII) after
//     "sha256:", then the document.
#include "harness.hpp"
#include "json_fast.hpp"

#include <cstdint>
#include <string>

namespace {

namespace jf = mirrel::json_fast;

PyObject *nan_value;
PyObject *pos_inf;
PyObject *neg_inf;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    harness::start();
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
    harness::collect_now_and_then();
    if (size < 1) return 0;
    const unsigned selector = bytes[0];
    size_t at = 1;
    std::string expected = "sha256:";
    if (selector >= 0x80) {
        if (size < 2) return 0;
        const size_t n = bytes[1];
        at = 2;
        for (size_t i = 0; i < n && at < size; i++) expected += static_cast<char>(bytes[at++] & 0x7F);
    }
    const char *data = reinterpret_cast<const char *>(bytes) + at;
    const size_t data_size = size - at;

    const jf::HashIndex index = jf::index_hashes(data, data_size);
    if (!index.valid) return 0;  // refused: the general path decides (fuzz_parse checks the refusal)

    PyObject *users = harness::load(data, data_size);
    if (!users || !PyList_CheckExact(users))
        harness::fail("index_hashes accepted a document the general path does not read as a list");
    if (static_cast<size_t>(PyList_GET_SIZE(users)) != index.entries.size())
        harness::fail("index_hashes found %zu entries, json.loads %zd", index.entries.size(), PyList_GET_SIZE(users));

    size_t plain = 0;
    for (size_t i = 0; i < index.entries.size(); i++) {
        const jf::IndexedEntry &e = index.entries[i];
        if (e.begin >= e.end || e.end > data_size) harness::fail("entry %zu spans [%zu, %zu)", i, e.begin, e.end);
        PyObject *kind = PyLong_FromLong(e.kind);
        PyObject *hash = e.kind == jf::IndexedEntry::Plain ? harness::bytes(data + e.hash_begin, e.hash_size)
                                                           : Py_NewRef(Py_None);
        if (!harness::truth(harness::ask("entry_agrees", PyList_GET_ITEM(users, i), kind, hash)))
            harness::fail("entry %zu: the index holds kind %d, the parsed entry is %s", i, e.kind,
                          harness::repr(PyList_GET_ITEM(users, i)).c_str());
        Py_DECREF(kind);
        Py_DECREF(hash);
        if (e.kind == jf::IndexedEntry::Plain && selector < 0x80 && plain++ == selector)
            expected.assign(data + e.hash_begin, e.hash_size);
    }

    const jf::HashScan scan = jf::find_in_index(index, data, expected.data(), expected.size());
    const jf::HashScan direct = jf::find_hash(data, data_size, expected.data(), expected.size());
    if (direct.outcome != scan.outcome || direct.entry_begin != scan.entry_begin || direct.entry_end != scan.entry_end)
        harness::fail("find_hash and find_in_index disagree");
    PyObject *wanted = PyUnicode_DecodeUTF8(expected.data(), static_cast<Py_ssize_t>(expected.size()), "surrogatepass");
    if (!wanted) harness::fail("expected hash text");
    PyObject *answer = harness::ask("linear_scan", users, wanted);
    const char *what = PyUnicode_AsUTF8(PyTuple_GET_ITEM(answer, 0));
    const std::string general = what ? what : "?";
    switch (scan.outcome) {
        case jf::Scan::Fallback:
            break;
        case jf::Scan::NoMatch:
            if (general != "none") harness::fail("the index finds no entry; the linear scan gives %s", general.c_str());
            break;
        case jf::Scan::Match: {
            if (general != "match")
                harness::fail("the index finds the entry at byte %zu; the linear scan gives %s", scan.entry_begin,
                              general.c_str());
            const Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(answer, 1));
            const jf::IndexedEntry &e = index.entries[static_cast<size_t>(i)];
            if (e.begin != scan.entry_begin || e.end != scan.entry_end)
                harness::fail("the index finds bytes [%zu, %zu); the linear scan entry %zd at [%zu, %zu)",
                              scan.entry_begin, scan.entry_end, i, e.begin, e.end);
            PyObject *alone = jf::parse(data + scan.entry_begin, scan.entry_end - scan.entry_begin, nan_value, pos_inf,
                                        neg_inf)
                                  .release();
            if (PyErr_Occurred()) harness::fail("parse left an exception set");
            if (alone && !harness::same(alone, PyList_GET_ITEM(users, i)))
                harness::fail("the entry parsed alone is %s, in the document %s", harness::repr(alone).c_str(),
                              harness::repr(PyList_GET_ITEM(users, i)).c_str());
            Py_XDECREF(alone);
            break;
        }
    }
    Py_DECREF(answer);
    Py_DECREF(wanted);
    Py_DECREF(users);
    return 0;
}
