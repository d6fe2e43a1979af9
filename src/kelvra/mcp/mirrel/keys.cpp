// API keys: generation, normalisation of a presented value, stored hash.
#include "fast_paths.hpp"
#include "mirrel.hpp"

namespace mirrel {

namespace {

using kn::Check;
using kn::Param;

// generate_api_key(): API_KEY_PREFIX + 32 characters drawn with secrets.choice.
Ref generate_api_key(PyObject *const *) {
    // The local `fast` does not hide the namespace, because a name before `::` is never looked up
    // as a variable. When the call answers false, the steps below build the key from the module's
    // current names.
    if (Ref fast; fast::generate(fast)) return fast;
    Ref letters = g(KN_ID("ascii_letters"));
    Ref digits = g(KN_ID("digits"));
    Ref alphabet = kn::require(PyNumber_Add(letters.get(), digits.get()));
    Ref length = g(KN_ID("API_KEY_RANDOM_LENGTH"));
    // The length stays a Python object and range() judges it: 32 gives 32 draws, zero or a
    // negative number gives none, and a non-integer raises TypeError.
    Ref range = kn::call1(reinterpret_cast<PyObject *>(&PyRange_Type), length.get());
    Ref it = kn::require(PyObject_GetIter(range.get()));
    Ref chars = kn::require(PyList_New(0));
    while (Ref i = Ref::steal(PyIter_Next(it.get()))) {
        // Looked up again for each character, so a rebinding of `secrets` takes effect at the next
        // draw.
        Ref secrets = g(KN_ID("secrets"));
        Ref c = kn::method(secrets.get(), KN_ID("choice"), alphabet.get());
        kn::check(PyList_Append(chars.get(), c.get()));
    }
    // PyIter_Next answers null both at the end and on an error; without this test a failed
    // iteration would pass as a shorter key.
    if (PyErr_Occurred()) kn::fail();
    Ref empty = kn::require(PyUnicode_FromStringAndSize("", 0));
    Ref random_part = kn::require(PyUnicode_Join(empty.get(), chars.get()));
    Ref prefix = g(KN_ID("API_KEY_PREFIX"));
    // With the module's own constants this is 11 + 32 = 43 characters.
    return kn::require(PyNumber_Add(prefix.get(), random_part.get()));
}

Ref new_api_key(PyObject *const *) {
    // Goes through the module namespace instead of calling the C++ function, so a replaced
    // generate_api_key is honoured here too.
    Ref generate = g(KN_ID("generate_api_key"));
    return kn::call0(generate.get());
}

// normalize_api_key(cls, raw): strip, drop one leading "bearer " (any case), strip.
Ref normalize_api_key(PyObject *const *args) { return fast::normalize(args[1]); }

// hash_api_key(cls, api_key): "sha256:" + sha256(utf-8 bytes).hexdigest().
Ref hash_api_key(PyObject *const *args) {
    if (Ref fast; fast::hash(args[1], fast)) return fast;
    // Text holding a lone surrogate has no UTF-8 form and raises UnicodeEncodeError here.
    Ref encoded = kn::require(PyUnicode_AsUTF8String(args[1]));
    Ref hashlib = g(KN_ID("hashlib"));
    Ref digest = kn::method(hashlib.get(), KN_ID("sha256"), encoded.get());
    Ref hex = kn::method(digest.get(), KN_ID("hexdigest"));
    // Formats as an f-string would, for a rebound hashlib whose hexdigest() gives something other
    // than an exact str.
    Ref hex_text = PyUnicode_CheckExact(hex.get()) ? hex : kn::require(PyObject_Format(hex.get(), nullptr));
    Ref prefix = kn::text("sha256:");
    return kn::require(PyUnicode_Concat(prefix.get(), hex_text.get()));
}

const Param self_param[] = {{"self"}};
// Positions here are the indexes of `args`: the class is args[0], so the bodies read their text
// from args[1].
const Param raw_params[] = {{"cls"}, {"raw", "str", Check::Str}};
const Param api_key_params[] = {{"cls"}, {"api_key", "str", Check::Str}};

}  // namespace

// The null table and zero count go with the closing flags: not a coroutine, and takes no
// arguments.
const kn::FuncSpec generate_api_key_spec = {
    "generate_api_key",
    "generate_api_key",
    "生成固定格式的高熵 API Key（模块级公共接口）。\n"
    "\n"
    "    格式：kelvra-mcp-<32位随机字母数字>\n"
    "    供 server 和 MCPMirrel 共用，避免重复实现。\n"
    "\n"
    "    Returns:\n"
    "        高熵 API Key 字符串\n"
    "    ",
    nullptr,
    0,
    "str",
    Check::Str,
    generate_api_key,
    false,
    true,
};

const kn::FuncSpec new_api_key_spec = {
    "_new_api_key",
    "MCPMirrel._new_api_key",
    "生成固定前缀的高熵 API Key（委托给模块级 generate_api_key）。",
    self_param,
    1,
    "str",
    Check::Str,
    new_api_key,
};

const kn::FuncSpec normalize_api_key_spec = {
    "normalize_api_key",
    "MCPMirrel.normalize_api_key",
    "兼容 Bearer 头与纯 API Key 两种输入。",
    raw_params,
    2,
    "str",
    Check::None,
    normalize_api_key,
};

const kn::FuncSpec hash_api_key_spec = {
    "hash_api_key",
    "MCPMirrel.hash_api_key",
    "计算 API Key 的 SHA256 哈希。",
    api_key_params,
    2,
    "str",
    Check::Str,
    hash_api_key,
};

}  // namespace mirrel
