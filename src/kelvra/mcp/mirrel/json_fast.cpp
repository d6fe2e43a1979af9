// Native JSON scanner and serialiser for the registry's fast paths.
#include "json_fast.hpp"

#include "sync.hpp"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirrel::json_fast {

namespace {

// Nesting deeper than this is left to the general path (which has the
// interpreter's own recursion limit and error).
constexpr int kMaxDepth = 200;
// Longer number tokens are left to the general path (integer conversion limits).
constexpr size_t kMaxNumberLength = 4000;
// Integer literals with more digits than the lowest limit the interpreter
// allows on int/str conversion (sys.set_int_max_str_digits accepts 0 or at
// least 640) are left to the general path, which applies the limit in force.
constexpr size_t kMaxIntegerDigits = 640;

// Both pointers lead into the scanned text, so the record is usable only while that buffer lives.
// For "ab" with its quotes at offset 0, begin is offset 1, end is offset 3 and the length is end -
// begin = 2. When both flags are false, the raw bytes are the string's text.
struct StringInfo {
    const unsigned char *begin;  // first byte after the opening quote
    const unsigned char *end;    // the closing quote
    bool escaped;
    bool non_ascii;
};

// A recursive-descent recogniser that checks the grammar and moves p_ without building anything or
// calling Python. A false result means refused, and it leaves p_ and depth_ wherever the scan
// stopped, so a scanner that has failed must be dropped and not resumed.
class Scanner {
public:
    Scanner(const char *data, size_t size)
        : start_(reinterpret_cast<const unsigned char *>(data)), p_(start_), end_(start_ + size) {}

    const unsigned char *start_;
    const unsigned char *p_;
    const unsigned char *end_;
    // Raised on entry to each array or object and lowered only on its successful close.
    // index_hashes sets it by hand for the outer array it opens itself.
    int depth_ = 0;
    // Keys are scanned into a local StringInfo and do not disturb this. Strings inside a nested
    // container do overwrite it, so it describes the value just scanned only if that value itself
    // began with a quote.
    StringInfo last_string_{};  // the last string value scanned by value()

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
    }

    // False at the end of input too, so callers can test for a character without a bounds check of
    // their own.
    bool at(unsigned char c) const { return p_ < end_ && *p_ == c; }

    static bool is_hex(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // One UTF-8 sequence starting at p_ (a byte >= 0x80), strictly validated.
    bool utf8_sequence() {
        const unsigned char c = *p_;
        // Tests that byte i exists and lies in [lo, hi]. The default range is that of any
        // continuation byte; the branches below narrow it for the second byte where the lead byte
        // alone does not rule out bad code points.
        auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return p_ + i < end_ && p_[i] >= lo && p_[i] <= hi;
        };
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
        // characters.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            p_ += 2;
        } else if (c == 0xE0) {
            // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which has a
            // shorter form.
            if (!cont(1, 0xA0) || !cont(2)) return false;
            p_ += 3;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            p_ += 3;
        } else if (c == 0xED) {
            // After 0xED a second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF,
            // which UTF-8 does not allow.
            if (!cont(1, 0x80, 0x9F) || !cont(2)) return false;
            p_ += 3;
        } else if (c == 0xF0) {
            // After 0xF0 a second byte below 0x90 would be an overlong form of a value under
            // U+10000.
            if (!cont(1, 0x90) || !cont(2) || !cont(3)) return false;
            p_ += 4;
        } else if (c >= 0xF1 && c <= 0xF3) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            p_ += 4;
        } else if (c == 0xF4) {
            // The limit of 0x8F keeps the value at or below U+10FFFF, the last code point.
            if (!cont(1, 0x80, 0x8F) || !cont(2) || !cont(3)) return false;
            p_ += 4;
        } else {
            // A stray continuation byte, 0xC0, 0xC1, or 0xF5 and above cannot start a sequence.
            return false;
        }
        return true;
    }

    // A string; p_ at the opening quote.  Leaves p_ after the closing quote.
    bool string(StringInfo &info) {
        p_++;
        info.begin = p_;
        info.escaped = false;
        info.non_ascii = false;
        // Each turn skips a stretch of plain ASCII, then handles the one byte that stopped it: the
        // closing quote, an escape, a refused control character or the start of a non-ASCII run.
        for (;;) {
#if defined(__SSE2__)
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i space = _mm_set1_epi8(0x20);
            // A block is loaded only when 16 bytes remain, so the load never reads past end_. The
            // byte loop after it finishes the tail.
            while (end_ - p_ >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_));
                // Signed compare: catches control characters and bytes >= 0x80.
                const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                     _mm_cmplt_epi8(v, space));
                const int mask = _mm_movemask_epi8(special);
                if (mask) {
                    // The lowest set bit is the first special byte. If a block starts with abc and
                    // then a quote, bit 3 is the lowest one set and p_ advances by 3. The byte
                    // loop below then stops at once on that same byte.
                    p_ += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
#endif
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') p_++;
            // The input ended before a closing quote.
            if (p_ >= end_) return false;
            const unsigned char c = *p_;
            if (c == '"') {
                info.end = p_;
                p_++;
                return true;
            }
            if (c == '\\') {
                info.escaped = true;
                if (p_ + 1 >= end_) return false;
                const unsigned char e = p_[1];
                if (e == 'u') {
                    // All six bytes of the escape must be present and its four digits must be hex.
                    // text_object relies on this and reads them back without checks. Whether
                    // surrogates come in pairs is not examined here.
                    if (end_ - p_ < 6 || !is_hex(p_[2]) || !is_hex(p_[3]) || !is_hex(p_[4]) || !is_hex(p_[5]))
                        return false;
                    p_ += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    p_ += 2;
                } else {
                    return false;
                }
                continue;
            }
            if (c < 0x20) return false;  // control characters are refused inside strings
            info.non_ascii = true;
            // A run of non-ASCII characters (CJK text, say) is validated here
            // without going back to the 16-byte scan for every character.
            do {
                if (!utf8_sequence()) return false;
            } while (p_ < end_ && *p_ >= 0x80);
        }
    }

    // Returns false when there is no digit at p_; otherwise consumes the whole run.
    bool digits() {
        const unsigned char *s = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        return p_ > s;
    }

    // Consumes the longest valid number and leaves the rest. For 01 it stops after the 0, and for
    // 1. it stops before the dot; the caller then finds a character that is neither a separator
    // nor a closing bracket and refuses the document.
    bool number() {
        const unsigned char *s = p_;
        if (at('-')) {
            p_++;
            if (at('I')) return literal("Infinity", 8);
        }
        const unsigned char *int_begin = p_;
        if (at('0')) {
            p_++;
        } else if (!digits()) {
            return false;
        }
        // Counted from after the minus sign, so the sign does not use up part of the digit limit.
        const size_t int_digits = static_cast<size_t>(p_ - int_begin);
        bool integer = true;
        // The dot is taken only when a digit follows it, so it is never consumed as part of an
        // incomplete fraction.
        if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
            p_++;
            digits();
            integer = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            // Looks ahead with q so that p_ stays on the e when no exponent digits follow, as in
            // 1e or 1e+.
            const unsigned char *q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) q++;
            if (q < end_ && *q >= '0' && *q <= '9') {
                p_ = q;
                digits();
                integer = false;
            }
        }
        // With 640 digits an integer passes, with 641 it is refused. A number with a fraction or
        // exponent becomes a float, so only the total length limit below applies to it.
        if (integer && int_digits > kMaxIntegerDigits) return false;
        return static_cast<size_t>(p_ - s) <= kMaxNumberLength;
    }

    // Does not look at what follows the word. In nullx the word matches, and the caller refuses
    // the x because it expects a separator or a close.
    bool literal(const char *word, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Expects p_ on the first byte of the value: leading whitespace is the caller's job. Anything
    // that starts no other kind of value falls to number(), which refuses it if it is not a number
    // either.
    bool value() {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '"':
                return string(last_string_);
            case '{':
                return object();
            case '[':
                return array();
            case 'n':
                return literal("null", 4);
            case 't':
                return literal("true", 4);
            case 'f':
                return literal("false", 5);
            case 'N':
                return literal("NaN", 3);
            case 'I':
                return literal("Infinity", 8);
            default:
                return number();
        }
    }

    bool array() {
        // Containers nested 200 deep are accepted and the 201st level is refused, which also
        // bounds the native recursion.
        if (++depth_ > kMaxDepth) return false;
        p_++;
        ws();
        if (at(']')) {
            p_++;
            depth_--;
            return true;
        }
        for (;;) {
            if (!value()) return false;
            ws();
            if (at(',')) {
                // After a comma the loop needs another value, so a trailing comma as in [1,] is
                // refused when value() meets the bracket.
                p_++;
                ws();
                continue;
            }
            if (at(']')) {
                p_++;
                depth_--;
                return true;
            }
            return false;
        }
    }

    // An object; `on_member(key, value_begin)` is called after each member's
    // value has been scanned (p_ just after the value), when given.
    template <class OnMember>
    bool object_with(OnMember &&on_member) {
        // Only direct members of this object reach the callback, because nested objects are
        // scanned through object(), whose callback does nothing. A key that occurs twice is
        // reported twice, in document order.
        if (++depth_ > kMaxDepth) return false;
        p_++;
        ws();
        if (at('}')) {
            p_++;
            depth_--;
            return true;
        }
        for (;;) {
            // Also reached after a comma, so a trailing comma before the closing brace is refused
            // here.
            if (!at('"')) return false;
            StringInfo key;
            if (!string(key)) return false;
            ws();
            if (!at(':')) return false;
            p_++;
            ws();
            const unsigned char *value_begin = p_;
            if (!value()) return false;
            // A callback that returns false abandons the scan as if the text had been refused.
            if (!on_member(key, value_begin)) return false;
            ws();
            if (at(',')) {
                p_++;
                ws();
                continue;
            }
            if (at('}')) {
                p_++;
                depth_--;
                return true;
            }
            return false;
        }
    }

    bool object() {
        return object_with([](const StringInfo &, const unsigned char *) { return true; });
    }
};

// Constant-time equality of a stored hash with the expected one: the work
// depends only on the expected length.
bool same_digest(const unsigned char *stored, size_t stored_size, const char *expected, size_t expected_size) {
    // A length mismatch settles the answer now, but the loops still run over expected_size bytes.
    // In that case left points at the expected text itself, which keeps the reads in bounds; the
    // preset 1 in diff still makes the result false. Two empty texts compare equal.
    unsigned char diff = stored_size == expected_size ? 0 : 1;
    const unsigned char *left = stored_size == expected_size ? stored : reinterpret_cast<const unsigned char *>(expected);
    const auto *right = reinterpret_cast<const unsigned char *>(expected);
    size_t i = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= expected_size; i += 16)
        acc = _mm_or_si128(acc, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(left + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(right + i))));
    // acc gathers the differing bits of all blocks, so a single unequal byte leaves a nonzero lane
    // and the mask is no longer 0xFFFF. There is no early exit on the first difference, since that
    // would reveal its position through timing.
    diff |= static_cast<unsigned char>(_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF);
#endif
    // Covers what the 16-byte blocks left over, or the entire text without SSE2. A 70-byte text
    // takes four blocks and then 6 single bytes.
    for (; i < expected_size; i++) diff |= static_cast<unsigned char>(left[i] ^ right[i]);
    return diff == 0;
}

constexpr char kHashKey[] = "api_key_hash";
// sizeof counts the terminating zero, so one is subtracted to give the 12 bytes that appear in the
// document.
constexpr size_t kHashKeySize = sizeof(kHashKey) - 1;

}  // namespace

// Scans the entire text once and records, for each element of the top-level array, its byte range
// and what is known of its hash. Early returns leave valid unset, possibly with some entries
// already stored, so valid must be checked before entries are used.
HashIndex index_hashes(const char *data, size_t size) {
    HashIndex index;
    Scanner s(data, size);
    s.ws();
    if (!s.at('[')) return index;
    s.p_++;
    // The outer bracket is consumed here and not by array(), so its level is counted by hand. This
    // keeps the nesting limit the same as in the parser.
    s.depth_ = 1;
    s.ws();
    if (s.at(']')) {
        s.p_++;
    } else {
        for (;;) {
            IndexedEntry entry;
            // Positions are stored as offsets from the start of the text, forming the half-open
            // range [begin, end), so they do not depend on the scanner.
            entry.begin = static_cast<size_t>(s.p_ - s.start_);
            if (!s.at('{')) {
                // A non-object entry: the general path decides if the scan reaches it.
                if (!s.value()) return index;
                entry.kind = IndexedEntry::Unusual;
            } else {
                // The last "api_key_hash" member wins, as in the parsed mapping.
                bool escaped_key = false;  // an escaped key might spell the hash key
                bool ok = s.object_with([&](const StringInfo &key, const unsigned char *value_begin) {
                    escaped_key = escaped_key || key.escaped;
                    // The length is compared first, so memcmp reads exactly the key's own bytes.
                    // Any other key leaves the entry's kind as it was.
                    if (key.escaped || static_cast<size_t>(key.end - key.begin) != kHashKeySize ||
                        std::memcmp(key.begin, kHashKey, kHashKeySize) != 0)
                        return true;
                    const unsigned char c = *value_begin;
                    if (c == '"') {
                        // The value began with a quote, so last_string_ is this value and not a
                        // string from something nested.
                        const StringInfo &text = s.last_string_;
                        if (text.escaped || text.non_ascii) {
                            // The raw bytes of such a text cannot be compared directly: an escape
                            // is spelled differently from the character it stands for.
                            entry.kind = IndexedEntry::Unusual;
                        } else {
                            entry.kind = IndexedEntry::Plain;
                            entry.hash_begin = static_cast<size_t>(text.begin - s.start_);
                            entry.hash_size = static_cast<size_t>(text.end - text.begin);
                        }
                    } else if (c == '{' || c == '[') {
                        entry.kind = IndexedEntry::Unusual;  // its text form is not plain
                    } else {
                        // A later duplicate can replace an earlier kind: with a string first and
                        // the number 5 second, the entry ends as Other. The hash range from the
                        // first one stays behind but is not read for this kind.
                        entry.kind = IndexedEntry::Other;  // a number or literal never equals a hash text
                    }
                    return true;
                });
                if (!ok) return index;
                // Applied after the whole object is scanned, since a plain hash key following the
                // escaped one would otherwise set the kind again and hide the doubt.
                if (escaped_key) entry.kind = IndexedEntry::Unusual;
            }
            entry.end = static_cast<size_t>(s.p_ - s.start_);
            index.entries.push_back(entry);
            s.ws();
            if (s.at(',')) {
                s.p_++;
                s.ws();
                continue;
            }
            if (s.at(']')) {
                s.p_++;
                break;
            }
            return index;
        }
    }
    s.ws();
    // Only whitespace may follow the closing bracket; any other byte leaves the index invalid.
    index.valid = s.p_ == s.end_;
    return index;
}

// Walks the entries in document order and returns the first match. data must be the same text the
// index was built from, because the entries hold offsets into it.
HashScan find_in_index(const HashIndex &index, const char *data, const char *expected, size_t expected_size) {
    HashScan result;
    if (!index.valid) return result;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    for (const IndexedEntry &entry : index.entries) {
        // Stops with the outcome undecided even if a later entry would match, because this one
        // might be the earlier match. A match found before reaching an unusual entry stands.
        if (entry.kind == IndexedEntry::Unusual) return result;
        // An entry without the member holds the empty text for the general
        // path (entry.get("api_key_hash", "")): it matches an empty hash.
        if ((entry.kind == IndexedEntry::Plain || entry.kind == IndexedEntry::Missing) &&
            same_digest(bytes + entry.hash_begin, entry.kind == IndexedEntry::Plain ? entry.hash_size : 0, expected,
                        expected_size)) {
            result.outcome = Scan::Match;
            result.entry_begin = entry.begin;
            result.entry_end = entry.end;
            return result;
        }
    }
    // Reached only when every entry could be compared or ruled out, so this is a definite answer,
    // unlike the early returns.
    result.outcome = Scan::NoMatch;
    return result;
}

// Builds an index for a single lookup and discards it. The offsets in the result refer to data.
HashScan find_hash(const char *data, size_t size, const char *expected, size_t expected_size) {
    return find_in_index(index_hashes(data, size), data, expected, expected_size);
}

// Gives the offset of the closing quote for the string that opens at quote, or size when there is
// no such string or it contains an escape. A real closing quote lies below size, so the two cannot
// be confused. In {"a":1} a quote offset of 1 gives 3. Valid non-ASCII text is accepted.
size_t plain_string_end(const char *data, size_t size, size_t quote) {
    Scanner s(data, size);
    s.p_ += quote;
    StringInfo info;
    if (quote >= size || *s.p_ != '"' || !s.string(info) || info.escaped) return size;
    return static_cast<size_t>(info.end - s.start_);
}

// ---- parser -----------------------------------------------------------------

namespace {

// Borrowed references: the parser takes a new reference each time it puts one of them in the
// result.
struct Constants {
    PyObject *nan;
    PyObject *pos_inf;
    PyObject *neg_inf;
};

// Builds the objects json.loads builds, from the same accepted grammar.  Each
// step gives its object, or null when the document is refused; nothing stays
// raised (an allocation that fails refuses it too, and the general path meets
// the same want of memory, or not).
class Parser : public Scanner {
public:
    Parser(const char *data, size_t size, const Constants &c) : Scanner(data, size), c_(c) {}

    Ref document() {
        ws();
        Ref v = value_object();
        if (!v) return v;
        ws();
        if (p_ != end_) return Ref();
        return v;
    }

private:
    const Constants &c_;
    struct Key {
        const unsigned char *bytes = nullptr;
        size_t size = 0;
        Ref text;
    };
    Key keys_[16];
    // Picks the slot to overwrite in round-robin order, so the oldest cached key is replaced
    // first.
    unsigned next_key_ = 0;

    static Ref refused() {
        if (PyErr_Occurred()) PyErr_Clear();
        return Ref();
    }

    // A new object from the C API, or refused.
    static Ref made(PyObject *p) { return p ? Ref::steal(p) : refused(); }

    // Expects a character that is_hex has accepted; anything outside the first two ranges is
    // treated as A to F.
    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    }

    // The text of a validated string body [b, e).
    Ref text_object(const StringInfo &info) {
        const unsigned char *b = info.begin;
        const size_t n = static_cast<size_t>(info.end - info.begin);
        if (!info.escaped) {
            if (!info.non_ascii) {
                Ref t = made(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
                if (t) std::memcpy(PyUnicode_DATA(t.get()), b, n);
                return t;
            }
            return made(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(b), static_cast<Py_ssize_t>(n), "strict"));
        }
        // Escapes: decode into code points; a \u high surrogate followed by a
        // \u low surrogate makes one character, as the standard decoder does.
        std::vector<Py_UCS4> out;
        out.reserve(n);
        const unsigned char *q = b;
        while (q < info.end) {
            const unsigned char ch = *q;
            if (ch == '\\') {
                const unsigned char e = q[1];
                if (e == 'u') {
                    Py_UCS4 u = static_cast<Py_UCS4>((hex(q[2]) << 12) | (hex(q[3]) << 8) | (hex(q[4]) << 4) | hex(q[5]));
                    q += 6;
                    if (u >= 0xD800 && u <= 0xDBFF && info.end - q >= 6 && q[0] == '\\' && q[1] == 'u') {
                        const Py_UCS4 low =
                            static_cast<Py_UCS4>((hex(q[2]) << 12) | (hex(q[3]) << 8) | (hex(q[4]) << 4) | hex(q[5]));
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            u = 0x10000 + (((u - 0xD800) << 10) | (low - 0xDC00));
                            q += 6;
                        }
                    }
                    out.push_back(u);
                } else {
                    Py_UCS4 u = e;
                    switch (e) {
                        case 'b': u = '\b'; break;
                        case 'f': u = '\f'; break;
                        case 'n': u = '\n'; break;
                        case 'r': u = '\r'; break;
                        case 't': u = '\t'; break;
                        default: break;  // '"', '\\', '/'
                    }
                    out.push_back(u);
                    q += 2;
                }
            } else if (ch < 0x80) {
                out.push_back(ch);
                q++;
            } else {
                // A validated multi-byte sequence.
                int len = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
                Py_UCS4 u = ch & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
                for (int i = 1; i < len; i++) u = (u << 6) | (q[i] & 0x3F);
                out.push_back(u);
                q += len;
            }
        }
        return made(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    }

    Ref string_object() {
        StringInfo info;
        if (!string(info)) return Ref();
        return text_object(info);
    }

    // Keys repeat from record to record: reuse the text made for the same bytes.
    Ref key_object() {
        StringInfo info;
        if (!string(info)) return Ref();
        const size_t n = static_cast<size_t>(info.end - info.begin);
        if (!info.escaped && !info.non_ascii && n <= 32) {
            for (const Key &k : keys_)
                if (k.text && k.size == n && std::memcmp(k.bytes, info.begin, n) == 0) return k.text;
            Ref t = text_object(info);
            if (t) keys_[next_key_++ % 16] = Key{info.begin, n, t};
            return t;
        }
        return text_object(info);
    }

    Ref number_object() {
        const unsigned char *b = p_;
        if (!number()) return Ref();
        const size_t n = static_cast<size_t>(p_ - b);
        if (n == 9 && std::memcmp(b, "-Infinity", 9) == 0) return Ref::borrow(c_.neg_inf);
        bool real = false;
        for (const unsigned char *q = b; q < p_; q++)
            if (*q == '.' || *q == 'e' || *q == 'E') real = true;
        std::string text(reinterpret_cast<const char *>(b), n);
        if (real) {
            const double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) return refused();
            return made(PyFloat_FromDouble(d));
        }
        if (n <= 18) return made(PyLong_FromLongLong(std::strtoll(text.c_str(), nullptr, 10)));
        return made(PyLong_FromString(text.c_str(), nullptr, 10));
    }

    Ref value_object() {
        if (p_ >= end_) return Ref();
        switch (*p_) {
            case '"':
                return string_object();
            case '{':
                return object_object();
            case '[':
                return array_object();
            case 'n':
                return literal("null", 4) ? Ref::borrow(Py_None) : Ref();
            case 't':
                return literal("true", 4) ? Ref::borrow(Py_True) : Ref();
            case 'f':
                return literal("false", 5) ? Ref::borrow(Py_False) : Ref();
            case 'N':
                return literal("NaN", 3) ? Ref::borrow(c_.nan) : Ref();
            case 'I':
                return literal("Infinity", 8) ? Ref::borrow(c_.pos_inf) : Ref();
            default:
                return number_object();
        }
    }

    Ref array_object() {
        if (++depth_ > kMaxDepth) return Ref();
        Ref list = made(PyList_New(0));
        if (!list) return list;
        p_++;
        ws();
        if (at(']')) {
            p_++;
            depth_--;
            return list;
        }
        for (;;) {
            Ref v = value_object();
            if (!v || PyList_Append(list.get(), v.get()) < 0) return refused();
            ws();
            if (at(',')) {
                p_++;
                ws();
                continue;
            }
            if (at(']')) {
                p_++;
                depth_--;
                return list;
            }
            return Ref();
        }
    }

    Ref object_object() {
        if (++depth_ > kMaxDepth) return Ref();
        Ref dict = made(PyDict_New());
        if (!dict) return dict;
        p_++;
        ws();
        if (at('}')) {
            p_++;
            depth_--;
            return dict;
        }
        for (;;) {
            Ref k = at('"') ? key_object() : Ref();
            if (!k) return refused();
            ws();
            Ref v;
            if (at(':')) {
                p_++;
                ws();
                v = value_object();
            }
            // Keys are exact str: the store runs no code.
            if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return refused();
            ws();
            if (at(',')) {
                p_++;
                ws();
                continue;
            }
            if (at('}')) {
                p_++;
                depth_--;
                return dict;
            }
            return Ref();
        }
    }
};

}  // namespace

Ref parse(const char *data, size_t size, PyObject *nan, PyObject *pos_inf, PyObject *neg_inf) {
    const Constants c{nan, pos_inf, neg_inf};
    Parser parser(data, size, c);
    return parser.document();
}

// ---- serialiser --------------------------------------------------------------

namespace {

class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}

    // Checks exact types, so an instance of a subclass of str, int, float, list or dict is refused
    // instead of being written in a form its class might have changed.
    bool value(PyObject *o, int level) {
        if (PyUnicode_CheckExact(o)) return text(o);
        if (o == Py_None) {
            out_ += "null";
            return true;
        }
        if (o == Py_True) {
            out_ += "true";
            return true;
        }
        if (o == Py_False) {
            out_ += "false";
            return true;
        }
        if (PyLong_CheckExact(o)) return integer(o);
        if (PyFloat_CheckExact(o)) return real(PyFloat_AS_DOUBLE(o));
        // Only containers reach this test, and they are allowed at levels 0 to 199. It also ends
        // the recursion for a list or dict that contains itself.
        if (level >= kMaxDepth) return false;
        if (PyList_CheckExact(o)) return list(o, level);
        if (PyDict_CheckExact(o)) return dict(o, level);
        return false;
    }

private:
    std::string &out_;

    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<size_t>(level) * 2, ' ');
    }

    bool text(PyObject *o) {
        Py_ssize_t n = 0;
        // The bytes belong to the str object and stay valid while it does, so nothing is freed
        // here. Non-ASCII characters are copied to the output unescaped.
        const char *s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) {
            PyErr_Clear();  // e.g. a lone surrogate: the general path raises the encoding error
            return false;
        }
        out_ += '"';
        const char *run = s;
        const char *end = s + n;
        for (const char *p = s; p < end; p++) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            // Text is copied in runs between characters that need escaping. For a"b the run a is
            // flushed, the escaped quote is written and the next run starts at b.
            out_.append(run, static_cast<size_t>(p - run));
            run = p + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    out_.append(buf, 6);
                }
            }
        }
        out_.append(run, static_cast<size_t>(end - run));
        out_ += '"';
        return true;
    }

    bool integer(PyObject *o) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            char buf[32];
            const int n = std::snprintf(buf, sizeof buf, "%lld", v);
            out_.append(buf, static_cast<size_t>(n));
            return true;
        }
        const Ref r = Ref::steal(PyObject_Repr(o));
        if (!r) {
            PyErr_Clear();  // beyond the integer text limit: the general path raises it
            return false;
        }
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(r.get(), &n);
        if (s) out_.append(s, static_cast<size_t>(n));
        else PyErr_Clear();
        return s != nullptr;
    }

    bool real(double d) {
        if (std::isnan(d)) {
            out_ += "NaN";
            return true;
        }
        if (std::isinf(d)) {
            out_ += d > 0 ? "Infinity" : "-Infinity";
            return true;
        }
        // Format 'r' gives the shortest text that reads back to the same double, and the flag
        // keeps the .0 on whole numbers: 1.0 is written as 1.0, not 1, and so loads as a float
        // again.
        char *s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        out_ += s;
        PyMem_Free(s);
        return true;
    }

    // A caller's list or dict may be changed by another thread meanwhile:
    // each is walked under its critical section, and each item is held while
    // it is written (the section of an inner one may have to wait, and the
    // outer one is let go meanwhile).
    bool list(PyObject *o, int level) {
        kn::CriticalSection cs(o);
        const Py_ssize_t n = PyList_GET_SIZE(o);
        if (n == 0) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); i++) {
            if (i) out_ += ',';
            newline(level + 1);
            PyObject *item = PyList_GET_ITEM(o, i);
            const kn::Hold held(item);
            if (!value(item, level + 1)) return false;
        }
        newline(level);
        out_ += ']';
        return true;
    }

    bool dict(PyObject *o, int level) {
        kn::CriticalSection cs(o);
        if (PyDict_GET_SIZE(o) == 0) {
            out_ += "{}";
            return true;
        }
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject *key;
        PyObject *val;
        bool first = true;
        while (PyDict_Next(o, &pos, &key, &val)) {
            if (!PyUnicode_CheckExact(key)) return false;
            const kn::Hold held_key(key);
            const kn::Hold held_value(val);
            if (!first) out_ += ',';
            first = false;
            newline(level + 1);
            if (!text(key)) return false;
            out_ += ": ";
            if (!value(val, level + 1)) return false;
        }
        newline(level);
        out_ += '}';
        return true;
    }
};

}  // namespace

// Starts from an empty string but does not clear it again on failure, so out is meaningful only
// when the result is true.
bool dump_indent2(PyObject *value, std::string &out) {
    out.clear();
    Writer w(out);
    return w.value(value, 0);
}

}  // namespace mirrel::json_fast
