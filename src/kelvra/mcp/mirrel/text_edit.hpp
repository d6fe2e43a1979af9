// Changes made on the registry's text.  When the registry file is exactly in
// the form the registry's own serialiser writes (records of text members
// only, no escapes, no repeated keys), json.dumps(json.loads(text)) gives the
// text back unchanged, so a change to one record can be made by splicing
// bytes instead of parsing every record and serialising it again.  The bytes
// written are exactly those the general path writes; anything else declines.
#pragma once

#include "fast_paths.hpp"
#include "mirrel.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace mirrel::text_edit {

struct Member {
    std::string_view key;    // the key's text (no quotes)
    std::string_view value;  // the value's text (no quotes)
    std::string_view raw;    // `"key": "value"` as it stands in the file
};

struct Record {
    std::string_view raw;  // `{` ... `}`
    size_t first_member = 0;
    size_t members = 0;
};

// A registry file in the serialiser's exact form.  Its buffers are those the
// previous document left (taken and given back under a mutex), so that a
// change on a large registry does not map and fault in fresh memory for the
// file, its index and the new text every time.
struct Document {
    fast::FileBytes file;   // the file's bytes
    std::string_view data;  // the same bytes, set by recognise()
    std::vector<Record> records;
    std::vector<Member> members;
    std::string out;  // the new text, built by the change

    Document();
    ~Document();
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // The value of `key` in `record`, or null.
    const std::string_view *find(const Record &record, std::string_view key) const;
};

// Read the registry file of a plain registry (the gate of the fast paths,
// plus the serialiser and the decoder unchanged) and recognise its form;
// false when not applicable (nothing raised, nothing touched).
bool read(PyObject *self, Document &doc);

// Recognise the serialiser's form in `doc.file`; false for anything else.
bool recognise(Document &doc);

// The exact UTF-8 text of `value` as json.dumps(value, ensure_ascii=False)
// writes it, for an exact str; false (nothing raised) for anything else or
// for text UTF-8 cannot encode.
bool quoted(PyObject *value, std::string &out);

// The UTF-8 bytes of an exact str, or false (nothing raised) when it is not
// one or holds surrogates (then it equals no text of a recognised file).
bool utf8_of(PyObject *text, std::string_view &out);

// The file's text with `records` (in order) as its records, into `out`.
void with_records(const std::vector<std::string_view> &records, std::string &out);

// The file's text with `record` appended to its records, into `out`.
void with_record_appended(const Document &doc, std::string_view record, std::string &out);

// The file's text with `record` in place of `old` (one of its records), into `out`.
void with_record_replaced(const Document &doc, const Record &old, std::string_view record, std::string &out);

// The file's text without `removed` (records of it, in their order), into `out`.
void without_records(const Document &doc, const std::vector<const Record *> &removed, std::string &out);

// The records whose "user_id" is the text `user_id` (UTF-8), in order; the
// first one only when `first`.
std::vector<const Record *> records_with_id(const Document &doc, std::string_view user_id, bool first);

// Is `user_id` (UTF-8) among str(entry.get("user_id")) of the records?
bool id_in_use(const Document &doc, std::string_view user_id);

// One member to set: `key` needs no escaping; `value` is already quoted.
// The keys of one change list are distinct.
struct Change {
    std::string_view key;
    std::string_view value;
};

// A new record of `members` (in order), as the serialiser writes it.
std::string record_of(std::initializer_list<Change> members);

// `record` with each change made in turn as a dict assignment makes it (the
// value replaced in place when the key is present, the member appended
// otherwise), as the serialiser writes the result.
std::string with_members(const Document &doc, const Record &record, std::initializer_list<Change> changes);

// Replace the registry file by `data` exactly as _save does once it has the
// serialised bytes (temporary name, owner-only, fsync, rename, directory
// sync, bits).
void write_registry(PyObject *self, const char *data, Py_ssize_t size);

}  // namespace mirrel::text_edit
