// Text edits: for any registry text and any change, a change made on the text
// gives byte for byte what the general path writes (json.loads, the change on
// the list, json.dumps(..., indent=2, ensure_ascii=False) as UTF-8), or it
// declines.  A text recognised as the serialiser's form must be one the
// general path reads as a list and writes back unchanged; the records a change
// finds by id are those the general path finds.  The changes are those
// add_user, rotate_api_key and remove_user make, with the harness's ids,
// member names and values.
//
// Input: op byte, id selector byte, member-name byte, five texts (a length
// byte each, then that many bytes of UTF-8, lone surrogates allowed), then
// the registry text.
//   op & 3 == 0: add a record {user_id, api_key_hash, description, created_at}
//                of texts 0 to 3;
//   op & 3 == 1: set one or two (op & 4) members of the first record of the id;
//   otherwise:   remove the records of the id.
//   The id is that of record (selector % records) when selector < 0x80, else text 0.
//   Member names: a usual one (name byte, 3 bits each) or texts 1 and 3; values
//   texts 2 and 4.
#include "harness.hpp"
#include "json_fast.hpp"
#include "text_edit.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace te = mirrel::text_edit;

const char *const kFields[] = {"user_id", "api_key_hash", "description", "created_at", "rotated_at"};

struct Owned {
    PyObject *p = nullptr;
    explicit Owned(PyObject *o) : p(o) {}
    ~Owned() { Py_XDECREF(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

PyObject *text_of(std::string_view bytes) {
    PyObject *t = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (!t) {
        PyErr_Clear();
        t = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    }
    if (!t) harness::fail("text of the input");
    return t;
}

void expect_bytes(const std::string &spliced, PyObject *general, const char *what) {
    if (general == Py_None) harness::fail("%s: the splice wrote a text; the general path raises", what);
    const std::string_view want(PyBytes_AS_STRING(general), static_cast<size_t>(PyBytes_GET_SIZE(general)));
    if (spliced != want) {
        size_t i = 0;
        while (i < spliced.size() && i < want.size() && spliced[i] == want[i]) i++;
        harness::fail("%s: the spliced text differs from the general path's at byte %zu of %zu/%zu:\n--- spliced\n%s\n"
                      "--- general\n%s",
                      what, i, spliced.size(), want.size(), spliced.substr(i > 40 ? i - 40 : 0, 120).c_str(),
                      std::string(want.substr(i > 40 ? i - 40 : 0, 120)).c_str());
    }
}

// A member name given by the harness: one a change can set (no escaping needed).
bool plain_key(PyObject *key, std::string_view &utf8) {
    std::string quoted;
    if (!te::utf8_of(key, utf8) || !te::quoted(key, quoted)) return false;
    return quoted.size() == utf8.size() + 2 && quoted.compare(1, utf8.size(), utf8) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    harness::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    harness::collect_now_and_then();
    if (size < 3) return 0;
    const unsigned op = bytes[0];
    const unsigned selector = bytes[1];
    const unsigned names = bytes[2];
    size_t at = 3;
    std::string_view texts[5];
    for (auto &t : texts) {
        size_t n = at < size ? bytes[at++] : 0;
        if (n > size - at) n = size - at;
        t = std::string_view(reinterpret_cast<const char *>(bytes) + at, n);
        at += n;
    }

    te::Document doc;
    const size_t n = size - at;
    if (doc.file.capacity < n + 1) {
        doc.file.bytes.reset(new char[n + 1]);
        doc.file.capacity = n + 1;
    }
    if (n) std::memcpy(doc.file.bytes.get(), bytes + at, n);
    doc.file.size = n;
    if (!te::recognise(doc)) return 0;  // declined: the general path does the change

    // Recognised: the general path reads a list and writes the same bytes back.
    Owned users(harness::load(doc.data.data(), doc.data.size()));
    if (!users.p) harness::fail("recognised a text the general path refuses: %s",
                                harness::load_error(doc.data.data(), doc.data.size()).c_str());
    if (!PyList_CheckExact(users.p)) harness::fail("recognised a text that is not a list");
    if (static_cast<size_t>(PyList_GET_SIZE(users.p)) != doc.records.size())
        harness::fail("recognised %zu records, json.loads %zd", doc.records.size(), PyList_GET_SIZE(users.p));
    {
        Owned again(harness::ask("save_bytes", users.p));
        expect_bytes(std::string(doc.data), again.p, "recognised text written back");
    }

    Owned t0(text_of(texts[0])), t1(text_of(texts[1])), t2(text_of(texts[2])), t3(text_of(texts[3])),
        t4(text_of(texts[4]));
    // The id: a record's own, or the harness's.
    PyObject *user_id = t0.p;
    Owned chosen(nullptr);
    if (selector < 0x80 && !doc.records.empty()) {
        const te::Record &r = doc.records[selector % doc.records.size()];
        if (const std::string_view *id = doc.find(r, "user_id")) {
            chosen.p = text_of(*id);
            user_id = chosen.p;
        }
    }

    std::string out;
    switch (op & 3) {
        case 0: {  // add_user: a new record of the harness's texts
            std::string_view id_text;
            const bool taken = te::utf8_of(user_id, id_text) && te::id_in_use(doc, id_text);
            Owned ids(harness::ask("ids_in_use", users.p));
            const int general_taken = PySet_Contains(ids.p, user_id);
            if (general_taken < 0) harness::fail("set lookup");
            if (taken != (general_taken == 1))
                harness::fail("id_in_use says %d, the general path's ids %d", taken, general_taken);
            std::string id_json, hash_json, description_json, created_json;
            if (!te::quoted(user_id, id_json) || !te::quoted(t1.p, hash_json) || !te::quoted(t2.p, description_json) ||
                !te::quoted(t3.p, created_json))
                return 0;  // a text the serialiser cannot write: the general path raises
            const std::string record = te::record_of({{"user_id", id_json},
                                                      {"api_key_hash", hash_json},
                                                      {"description", description_json},
                                                      {"created_at", created_json}});
            te::with_record_appended(doc, record, out);
            Owned general(harness::ask("add", users.p, user_id, t1.p, t2.p, t3.p));
            expect_bytes(out, general.p, "add a record");
            break;
        }
        case 1: {  // rotate_api_key's change, with the harness's member names and values
            std::string_view id_text;
            const auto found = te::utf8_of(user_id, id_text) ? te::records_with_id(doc, id_text, true)
                                                              : std::vector<const te::Record *>{};
            Owned first(harness::ask("first_with_id", users.p, user_id));
            const Py_ssize_t i = PyLong_AsSsize_t(first.p);
            const Py_ssize_t mine = found.empty() ? -1 : found.front() - doc.records.data();
            if (mine != i) harness::fail("records_with_id finds record %zd, the general path %zd", mine, i);
            if (found.empty()) return 0;
            const bool two = op & 4;
            Owned k1((names & 7) < 5 ? PyUnicode_FromString(kFields[names & 7]) : Py_NewRef(t1.p));
            Owned k2(((names >> 3) & 7) < 5 ? PyUnicode_FromString(kFields[(names >> 3) & 7]) : Py_NewRef(t3.p));
            if (!k1.p || !k2.p) harness::fail("member names");
            std::string_view key1, key2;
            std::string value1, value2;
            if (!plain_key(k1.p, key1) || !te::quoted(t2.p, value1)) return 0;
            if (two && (!plain_key(k2.p, key2) || key1 == key2 || !te::quoted(t4.p, value2))) return 0;
            const te::Record &record = *found.front();
            const std::string changed = two ? te::with_members(doc, record, {{key1, value1}, {key2, value2}})
                                            : te::with_members(doc, record, {{key1, value1}});
            te::with_record_replaced(doc, record, changed, out);
            Owned changes(two ? Py_BuildValue("((OO)(OO))", k1.p, t2.p, k2.p, t4.p) : Py_BuildValue("((OO))", k1.p, t2.p));
            if (!changes.p) harness::fail("changes");
            Owned general(harness::ask("set_members", users.p, first.p, changes.p));
            expect_bytes(out, general.p, two ? "set two members" : "set one member");
            break;
        }
        default: {  // remove_user
            std::string_view id_text;
            const auto found = te::utf8_of(user_id, id_text) ? te::records_with_id(doc, id_text, false)
                                                              : std::vector<const te::Record *>{};
            Owned general(harness::ask("remove", users.p, user_id));
            const Py_ssize_t gone = PyLong_AsSsize_t(PyTuple_GET_ITEM(general.p, 0));
            if (static_cast<Py_ssize_t>(found.size()) != gone)
                harness::fail("records_with_id finds %zu records, the general path removes %zd", found.size(), gone);
            if (found.empty()) return 0;
            te::without_records(doc, found, out);
            expect_bytes(out, PyTuple_GET_ITEM(general.p, 1), "remove records");
            break;
        }
    }
    return 0;
}
