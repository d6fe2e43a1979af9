// Native JSON fast paths of the registry: a validating scanner that finds the
// entry holding a given key hash without building Python objects, and a
// serialiser that writes exactly what json.dumps(users, ensure_ascii=False,
// indent=2) writes.  Both decline (fall back) on anything they do not handle
// plainly, so that the general path can produce the exact result or error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>

namespace mirrel::json_fast {

enum class Scan { Match, NoMatch, Fallback };

struct HashScan {
    Scan outcome = Scan::Fallback;
    size_t entry_begin = 0;  // byte span of the matching entry (an object)
    size_t entry_end = 0;
};

// Scan a registry document (the file's bytes) for the first entry whose last
// "api_key_hash" member equals `expected`, comparing each entry's stored hash
// in constant time.  The whole document is validated (grammar, strict UTF-8,
// the interpreter's acceptance rules) whatever the outcome.
HashScan find_hash(const char *data, size_t size, const char *expected, size_t expected_size);

// The end of a string without escapes whose opening quote is at
// data[quote]: the offset of its closing quote, or `size` when the text is
// not such a string (an escape, a control character, invalid UTF-8, no end).
size_t plain_string_end(const char *data, size_t size, size_t quote);

// Parse a document (the file's bytes) into the objects json.loads makes of
// it; NaN and the infinities are the given constant objects, as the standard
// decoder's.  A new reference, or null with nothing raised when the document
// is refused or not handled plainly (the general path then decides).
PyObject *parse(const char *data, size_t size, PyObject *nan, PyObject *pos_inf, PyObject *neg_inf);

// Serialise `value` like json.dumps(value, ensure_ascii=False, indent=2) and
// encode it as UTF-8 into `out`.  Returns false (no Python error set) for
// anything outside exact dict/list/str/int/float/bool/None trees of modest
// depth, and for text that cannot be encoded.
bool dump_indent2(PyObject *value, std::string &out);

}  // namespace mirrel::json_fast
