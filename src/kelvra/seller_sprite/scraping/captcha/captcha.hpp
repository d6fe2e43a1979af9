// Internal declarations of kelvra.seller_sprite.scraping.captcha, shared by its
// source files.
#pragma once

#include "function.hpp"
#include "module_frame.hpp"

namespace captcha {

using kn::Ref;

// Ready the native coroutine type behind `detect` and its `__await__`
// iterator (module exec step, before the first detect function is made).
void ready_coroutine_types();

// The `SellerSpriteCaptchaDetector.detect` function object.  Its calls create
// the native coroutine, which takes its `__name__` / `__qualname__` from this
// function at call time and reports the function's `__code__` as `cr_code`.
// `globals` is the module namespace (the function's `__globals__`).
Ref make_detect_function(PyObject *module_name, PyObject *globals);

}  // namespace captcha
