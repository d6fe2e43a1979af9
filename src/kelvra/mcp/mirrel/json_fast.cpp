// Native JSON scanner and serialiser for the registry's fast paths.
#include "json_fast.hpp"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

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

struct StringInfo {
    const unsigned char *begin;  // first byte after the opening quote
    const unsigned char *end;    // the closing quote
    bool escaped;
    bool non_ascii;
};

class Scanner {
public:
    Scanner(const char *data, size_t size)
        : start_(reinterpret_cast<const unsigned char *>(data)), p_(start_), end_(start_ + size) {}

    const unsigned char *start_;
    const unsigned char *p_;
    const unsigned char *end_;
    int depth_ = 0;

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
    }

    bool at(unsigned char c) const { return p_ < end_ && *p_ == c; }

    static bool is_hex(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // One UTF-8 sequence starting at p_ (a byte >= 0x80), strictly validated.
    bool utf8_sequence() {
        const unsigned char c = *p_;
        auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return p_ + i < end_ && p_[i] >= lo && p_[i] <= hi;
        };
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            p_ += 2;
        } else if (c == 0xE0) {
            if (!cont(1, 0xA0) || !cont(2)) return false;
            p_ += 3;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            p_ += 3;
        } else if (c == 0xED) {
            if (!cont(1, 0x80, 0x9F) || !cont(2)) return false;
            p_ += 3;
        } else if (c == 0xF0) {
            if (!cont(1, 0x90) || !cont(2) || !cont(3)) return false;
            p_ += 4;
        } else if (c >= 0xF1 && c <= 0xF3) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            p_ += 4;
        } else if (c == 0xF4) {
            if (!cont(1, 0x80, 0x8F) || !cont(2) || !cont(3)) return false;
            p_ += 4;
        } else {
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
        for (;;) {
#if defined(__SSE2__)
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i space = _mm_set1_epi8(0x20);
            while (end_ - p_ >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_));
                // Signed compare: catches control characters and bytes >= 0x80.
                const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                     _mm_cmplt_epi8(v, space));
                const int mask = _mm_movemask_epi8(special);
                if (mask) {
                    p_ += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
#endif
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') p_++;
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
            if (!utf8_sequence()) return false;
        }
    }

    bool digits() {
        const unsigned char *s = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        return p_ > s;
    }

    bool number() {
        const unsigned char *s = p_;
        if (at('-')) {
            p_++;
            if (at('I')) return literal("Infinity", 8);
        }
        if (at('0')) {
            p_++;
        } else if (!digits()) {
            return false;
        }
        if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
            p_++;
            digits();
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const unsigned char *q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) q++;
            if (q < end_ && *q >= '0' && *q <= '9') {
                p_ = q;
                digits();
            }
        }
        return static_cast<size_t>(p_ - s) <= kMaxNumberLength;
    }

    bool literal(const char *word, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool value() {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '"': {
                StringInfo info;
                return string(info);
            }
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
        if (++depth_ > kMaxDepth) return false;
        p_++;
        ws();
        if (at('}')) {
            p_++;
            depth_--;
            return true;
        }
        for (;;) {
            if (!at('"')) return false;
            StringInfo key;
            if (!string(key)) return false;
            ws();
            if (!at(':')) return false;
            p_++;
            ws();
            const unsigned char *value_begin = p_;
            if (!value()) return false;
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
    unsigned char diff = stored_size == expected_size ? 0 : 1;
    const unsigned char *left = stored_size == expected_size ? stored : reinterpret_cast<const unsigned char *>(expected);
    for (size_t i = 0; i < expected_size; i++) diff |= static_cast<unsigned char>(left[i] ^ expected[i]);
    return diff == 0;
}

constexpr char kHashKey[] = "api_key_hash";
constexpr size_t kHashKeySize = sizeof(kHashKey) - 1;

}  // namespace

HashScan find_hash(const char *data, size_t size, const char *expected, size_t expected_size) {
    HashScan result;
    Scanner s(data, size);
    s.ws();
    if (!s.at('[')) return result;
    s.p_++;
    s.depth_ = 1;
    s.ws();
    bool matched = false;
    if (s.at(']')) {
        s.p_++;
    } else {
        for (;;) {
            if (matched) {
                if (!s.value()) return result;
            } else {
                if (!s.at('{')) return result;  // a non-object entry: the general path decides
                const unsigned char *entry_begin = s.p_;
                // The last "api_key_hash" member wins, as in the parsed mapping.
                enum class Kind { Missing, Plain, Other, Decline } kind = Kind::Missing;
                const unsigned char *hash_begin = nullptr;
                size_t hash_size = 0;
                bool ok = s.object_with([&](const StringInfo &key, const unsigned char *value_begin) {
                    if (key.escaped) return false;  // an escaped key might spell the hash key
                    if (static_cast<size_t>(key.end - key.begin) != kHashKeySize ||
                        std::memcmp(key.begin, kHashKey, kHashKeySize) != 0)
                        return true;
                    const unsigned char c = *value_begin;
                    if (c == '"') {
                        Scanner v(reinterpret_cast<const char *>(value_begin), static_cast<size_t>(s.p_ - value_begin));
                        StringInfo text;
                        if (!v.string(text)) return false;
                        if (text.escaped || text.non_ascii) {
                            kind = Kind::Decline;
                        } else {
                            kind = Kind::Plain;
                            hash_begin = text.begin;
                            hash_size = static_cast<size_t>(text.end - text.begin);
                        }
                    } else if (c == '{' || c == '[') {
                        kind = Kind::Decline;  // its text form is not plain
                    } else {
                        kind = Kind::Other;  // a number or literal never equals a hash text
                    }
                    return true;
                });
                if (!ok) return result;
                if (kind == Kind::Decline) return result;
                if (kind == Kind::Plain && same_digest(hash_begin, hash_size, expected, expected_size)) {
                    matched = true;
                    result.entry_begin = static_cast<size_t>(entry_begin - s.start_);
                    result.entry_end = static_cast<size_t>(s.p_ - s.start_);
                }
            }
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
            return result;
        }
    }
    s.ws();
    if (s.p_ != s.end_) return result;
    result.outcome = matched ? Scan::Match : Scan::NoMatch;
    return result;
}

// ---- serialiser --------------------------------------------------------------

namespace {

class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}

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
        PyObject *r = PyObject_Repr(o);
        if (!r) {
            PyErr_Clear();  // beyond the integer text limit: the general path raises it
            return false;
        }
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(r, &n);
        if (s) out_.append(s, static_cast<size_t>(n));
        else PyErr_Clear();
        Py_DECREF(r);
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
        char *s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        out_ += s;
        PyMem_Free(s);
        return true;
    }

    bool list(PyObject *o, int level) {
        const Py_ssize_t n = PyList_GET_SIZE(o);
        if (n == 0) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); i++) {
            if (i) out_ += ',';
            newline(level + 1);
            if (!value(PyList_GET_ITEM(o, i), level + 1)) return false;
        }
        newline(level);
        out_ += ']';
        return true;
    }

    bool dict(PyObject *o, int level) {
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

bool dump_indent2(PyObject *value, std::string &out) {
    out.clear();
    Writer w(out);
    return w.value(value, 0);
}

}  // namespace mirrel::json_fast
