// Native JSON fast paths of the registry: a validating scanner that finds the
// entry holding a given key hash without building Python objects, and a
// serialiser that writes exactly what json.dumps(users, ensure_ascii=False,
// indent=2) writes.  Both decline (fall back) on anything they do not handle
// plainly, so that the general path can produce the exact result or error.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace mirrel::json_fast {

using kn::Ref;

enum class Scan { Match, NoMatch, Fallback };

struct HashScan {
    Scan outcome = Scan::Fallback;
    size_t entry_begin = 0;  // byte span of the matching entry (an object)
    size_t entry_end = 0;
};

// Every entry of a registry document, as a hash lookup sees it.
struct IndexedEntry {
    size_t begin = 0;  // byte span of the entry
    size_t end = 0;
    // Missing: no "api_key_hash" member (the empty text, as entry.get(key, "")
    // reads it); Plain: its value is a plain text at
    // [hash_begin, hash_begin + hash_size); Other: a number or literal (equal
    // to no text); Unusual: anything the general path must judge (not an
    // object, an escaped key, an escaped or non-ASCII or nested hash value).
    enum Kind : unsigned char { Missing, Plain, Other, Unusual } kind = Missing;
    size_t hash_begin = 0;
    size_t hash_size = 0;
};

struct HashIndex {
    bool valid = false;  // the whole document was validated and accepted
    std::vector<IndexedEntry> entries;
};

// Validate a registry document (the file's bytes: grammar, strict UTF-8, the
// interpreter's acceptance rules) and index its entries.  Depends on the
// bytes alone, so it holds for as long as they stay the same.
HashIndex index_hashes(const char *data, size_t size);

// The first entry whose last "api_key_hash" member equals `expected`,
// comparing each stored hash in constant time; Fallback when the document
// was refused or an unusual entry comes first.  `data` is the indexed bytes.
HashScan find_in_index(const HashIndex &index, const char *data, const char *expected, size_t expected_size);

// index_hashes, then find_in_index.
HashScan find_hash(const char *data, size_t size, const char *expected, size_t expected_size);

// The end of a string without escapes whose opening quote is at
// data[quote]: the offset of its closing quote, or `size` when the text is
// not such a string (an escape, a control character, invalid UTF-8, no end).
size_t plain_string_end(const char *data, size_t size, size_t quote);

// Parse a document (the file's bytes) into the objects json.loads makes of
// it; NaN and the infinities are the given constant objects, as the standard
// decoder's.  Null, with nothing raised, when the document is refused or not
// handled plainly (the general path then decides).
Ref parse(const char *data, size_t size, PyObject *nan, PyObject *pos_inf, PyObject *neg_inf);

// Serialise `value` like json.dumps(value, ensure_ascii=False, indent=2) and
// encode it as UTF-8 into `out`.  Returns false (no Python error set) for
// anything outside exact dict/list/str/int/float/bool/None trees of modest
// depth, and for text that cannot be encoded.
bool dump_indent2(PyObject *value, std::string &out);

}  // namespace mirrel::json_fast
