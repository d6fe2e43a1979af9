// Changes made on the registry's text (see text_edit.hpp for when).
#include "text_edit.hpp"

#include "fast_paths.hpp"
#include "json_fast.hpp"
#include "sync.hpp"

#include <cstring>

namespace mirrel::text_edit {

namespace {

// More members than this in one record are left to the general path (the
// repeated-key check is quadratic in them).
constexpr size_t kMaxMembers = 64;

// The caller must keep at no greater than data.size(): the subtraction is unsigned and would wrap
// for a larger value, letting memcmp read past the end. At exactly the end, 0 bytes remain, so any
// non-empty text simply fails to match.
bool follows(std::string_view data, size_t at, std::string_view what) {
    return data.size() - at >= what.size() && std::memcmp(data.data() + at, what.data(), what.size()) == 0;
}

// These six pieces are the whole layout, used both to recognise the text and to write it. Changing
// one changes which existing files are accepted as well as what is produced.
constexpr std::string_view kOpenList = "[\n  ";
constexpr std::string_view kNextRecord = ",\n  ";
constexpr std::string_view kCloseList = "\n]";
constexpr std::string_view kOpenRecord = "{\n    ";
constexpr std::string_view kNextMember = ",\n    ";
constexpr std::string_view kCloseRecord = "\n  }";

// The buffers of the last document, kept for the next one.  Threads take
// and give them back under the mutex (swaps only: nothing is allocated or
// freed there); a document made while another one holds them starts with
// empty buffers.
struct Spare {
    fast::FileBytes file;
    std::vector<Record> records;
    std::vector<Member> members;
    std::string out;
};

kn::Mutex spare_mutex;

Spare &spare() {
    static Spare s;  // holds no Python object
    return s;
}

}  // namespace

// Swapping takes whatever capacity the last document left, and the clearing afterwards drops its
// contents but keeps that capacity.
Document::Document() {
    {
        kn::MutexLock lock(spare_mutex);
        Spare &s = spare();
        std::swap(file, s.file);
        records.swap(s.records);
        members.swap(s.members);
        out.swap(s.out);
    }
    file.size = 0;
    records.clear();
    members.clear();
    out.clear();
}

// Each buffer is judged separately, and the spare keeps the larger of the two. If the spare string
// holds 0 bytes of capacity and this one 4096, they trade places.
Document::~Document() {
    // The smaller buffers of each pair are freed by this document's members,
    // after the lock.
    kn::MutexLock lock(spare_mutex);
    Spare &s = spare();
    if (s.file.capacity <= file.capacity) std::swap(file, s.file);
    if (s.records.capacity() <= records.capacity()) records.swap(s.records);
    if (s.members.capacity() <= members.capacity()) members.swap(s.members);
    if (s.out.capacity() <= out.capacity()) out.swap(s.out);
}

// Compares the text between the quotes. The first match is the only one, because recognise refuses
// repeated keys. The pointer returned leads into members and lasts only while that vector is
// unchanged.
const std::string_view *Document::find(const Record &record, std::string_view key) const {
    for (size_t i = record.first_member; i < record.first_member + record.members; i++)
        if (members[i].key == key) return &members[i].value;
    return nullptr;
}

// Accepts only text in exactly the layout of the constants above, with string values throughout;
// other spacing or value types give false. On false, records and members may be partly filled and
// must not be used. All views point into doc.file, so its buffer has to stay as it is while they
// are in use.
bool recognise(Document &doc) {
    doc.data = std::string_view(doc.file.data(), doc.file.size);
    const std::string_view d = doc.data;
    const size_t n = d.size();
    doc.records.clear();
    doc.members.clear();
    if (d == "[]") return true;
    if (!follows(d, 0, kOpenList)) return false;
    size_t p = kOpenList.size();
    for (;;) {
        Record record;
        const size_t begin = p;
        // An index, not a pointer, because members may reallocate as it grows.
        record.first_member = doc.members.size();
        if (follows(d, p, "{}")) {
            p += 2;
        } else {
            if (!follows(d, p, kOpenRecord)) return false;
            p += kOpenRecord.size();
            for (;;) {
                const size_t key_quote = p;
                const size_t key_end = json_fast::plain_string_end(d.data(), n, key_quote);
                // A result of n means that no acceptable string was found; otherwise it is the
                // index of the closing quote, so key_end + 1 is still within the data.
                if (key_end == n || !follows(d, key_end + 1, ": \"")) return false;
                const size_t value_quote = key_end + 3;
                const size_t value_end = json_fast::plain_string_end(d.data(), n, value_quote);
                if (value_end == n) return false;
                // For "id": "a" starting at index 10, key_end is 13, value_quote 16 and value_end
                // 18. The key is 2 bytes from 11, the value 1 byte from 17, and raw is all 9
                // bytes, quotes included.
                Member m{std::string_view(d.data() + key_quote + 1, key_end - key_quote - 1),
                         std::string_view(d.data() + value_quote + 1, value_end - value_quote - 1),
                         std::string_view(d.data() + key_quote, value_end + 1 - key_quote)};
                // A repeated key: the decoder keeps the last value at the first
                // key's place, which the serialiser would not write back as is.
                if (doc.members.size() - record.first_member >= kMaxMembers) return false;
                for (size_t i = record.first_member; i < doc.members.size(); i++)
                    if (doc.members[i].key == m.key) return false;
                doc.members.push_back(m);
                p = value_end + 1;
                if (follows(d, p, kNextMember)) {
                    p += kNextMember.size();
                    continue;
                }
                if (!follows(d, p, kCloseRecord)) return false;
                p += kCloseRecord.size();
                break;
            }
        }
        record.members = doc.members.size() - record.first_member;
        // Runs from brace to brace without the separators, so a record can be copied or replaced
        // as one piece.
        record.raw = std::string_view(d.data() + begin, p - begin);
        doc.records.push_back(record);
        if (follows(d, p, kNextRecord)) {
            p += kNextRecord.size();
            continue;
        }
        // The closing must also be the end of the data: even a trailing newline is refused.
        return n - p == kCloseList.size() && follows(d, p, kCloseList);
    }
}

bool read(PyObject *self, Document &doc) { return fast::read_for_edit(self, doc.file) && recognise(doc); }

bool quoted(PyObject *value, std::string &out) {
    out.clear();
    return PyUnicode_CheckExact(value) && fast::serialise(value, out);
}

// UTF-8 cannot encode surrogates, so they are looked for first and give false with no Python error
// set. One-byte strings cannot contain any and skip the scan. The view points into the string
// object's own cached UTF-8 and is valid only while text is alive.
bool utf8_of(PyObject *text, std::string_view &out) {
    if (!PyUnicode_CheckExact(text)) return false;
    const int kind = PyUnicode_KIND(text);
    if (kind != PyUnicode_1BYTE_KIND) {
        const void *chars = PyUnicode_DATA(text);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        for (Py_ssize_t i = 0; i < n; i++) {
            const Py_UCS4 c = PyUnicode_READ(kind, chars, i);
            if (c >= 0xD800 && c <= 0xDFFF) return false;
        }
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) kn::fail();  // out of memory: no surrogate is left to refuse
    out = std::string_view(utf8, static_cast<size_t>(size));
    return true;
}

// The views must not point into out, which is cleared before they are read.
void with_records(const std::vector<std::string_view> &records, std::string &out) {
    out.clear();
    if (records.empty()) {
        out = "[]";
        return;
    }
    size_t size = kOpenList.size() + kCloseList.size();
    // Counts one separator too many, which only reserves 4 spare bytes: two 10-byte records
    // reserve 34 and fill 30.
    for (const auto &r : records) size += r.size() + kNextRecord.size();
    out.reserve(size);
    out += kOpenList;
    for (size_t i = 0; i < records.size(); i++) {
        if (i) out += kNextRecord;
        out += records[i];
    }
    out += kCloseList;
}

void with_record_appended(const Document &doc, std::string_view record, std::string &out) {
    out.clear();
    if (doc.records.empty()) {
        out.reserve(kOpenList.size() + record.size() + kCloseList.size());
        out += kOpenList;
    } else {
        // The text up to its closing "\n]", then the new record.
        out.reserve(doc.data.size() + kNextRecord.size() + record.size());
        out.append(doc.data.substr(0, doc.data.size() - kCloseList.size()));
        out += kNextRecord;
    }
    out += record;
    out += kCloseList;
}

// The old record must come from this same doc, since its position is found by subtracting
// pointers. With 100 bytes of data, an old record of 30 at 20 and a new one of 35, the result is
// 20 + 35 + 50 = 105 bytes.
void with_record_replaced(const Document &doc, const Record &old, std::string_view record, std::string &out) {
    const size_t begin = static_cast<size_t>(old.raw.data() - doc.data.data());
    out.clear();
    out.reserve(doc.data.size() - old.raw.size() + record.size());
    // Pointer and length: the range-checked overloads would pull a newer C++
    // runtime symbol into the module than the wheel's tag allows.
    const size_t after = begin + old.raw.size();
    out.append(doc.data.data(), begin);
    out += record;
    out.append(doc.data.data() + after, doc.data.size() - after);
}

// The removed pointers must be distinct, in document order and point into doc.records, as
// records_with_id returns them. Both lists are walked once together, so a pointer out of order
// would never match and would hold back those after it.
void without_records(const Document &doc, const std::vector<const Record *> &removed, std::string &out) {
    std::vector<std::string_view> kept;
    kept.reserve(doc.records.size());
    size_t next = 0;
    for (const auto &record : doc.records) {
        if (next < removed.size() && removed[next] == &record) next++;
        else kept.push_back(record.raw);
    }
    with_records(kept, out);
}

// Records without a user_id are passed over here, whereas id_in_use counts them as "None".
std::vector<const Record *> records_with_id(const Document &doc, std::string_view user_id, bool first) {
    std::vector<const Record *> found;
    for (const auto &record : doc.records) {
        const std::string_view *id = doc.find(record, "user_id");
        if (id && *id == user_id) {
            found.push_back(&record);
            if (first) break;
        }
    }
    return found;
}

bool id_in_use(const Document &doc, std::string_view user_id) {
    for (const auto &record : doc.records) {
        const std::string_view *id = doc.find(record, "user_id");
        if ((id ? *id : std::string_view("None")) == user_id) return true;  // str(entry.get("user_id"))
    }
    return false;
}

// Keys and values are written as given, without escaping, so each value must already be JSON text,
// such as quoted produces.
std::string record_of(std::initializer_list<Change> members) {
    if (members.size() == 0) return "{}";
    std::string out(kOpenRecord);
    bool first = true;
    for (const Change &m : members) {
        if (!first) out += kNextMember;
        first = false;
        out += '"';
        out += m.key;
        out += "\": ";
        out += m.value;
    }
    out += kCloseRecord;
    return out;
}

// Changed members keep their place and new ones go at the end: a, b with changes to b and c gives
// a, b, c. Keys in changes must be distinct, because the lookup stops at the first match and marks
// only that one done.
std::string with_members(const Document &doc, const Record &record, std::initializer_list<Change> changes) {
    std::string out(kOpenRecord);
    std::vector<bool> done(changes.size(), false);
    for (size_t i = record.first_member; i < record.first_member + record.members; i++) {
        if (i != record.first_member) out += kNextMember;
        const Member &m = doc.members[i];
        size_t k = 0;
        for (const Change &c : changes) {
            if (m.key == c.key) break;
            k++;
        }
        if (k == changes.size()) {
            out += m.raw;
            continue;
        }
        // The 4 is two quotes, the colon and the space: for the key name, 8 bytes are copied from
        // raw.
        out.append(m.raw.data(), m.key.size() + 4);  // `"key": `
        out += changes.begin()[k].value;
        done[k] = true;
    }
    size_t k = 0;
    for (const Change &c : changes) {
        if (!done[k++]) {
            // Anything beyond the opening means a member was already written; the first one added
            // to an empty record gets no comma.
            if (out.size() > kOpenRecord.size()) out += kNextMember;
            out += '"';
            out += c.key;
            out += "\": ";
            out += c.value;
        }
    }
    out += kCloseRecord;
    return out;
}

}  // namespace mirrel::text_edit
