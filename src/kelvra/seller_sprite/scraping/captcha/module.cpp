// Module frame of kelvra.seller_sprite.scraping.captcha: multi-phase
// initialisation and the namespace, bound in the order importers observe:
// Path, SellerSpriteCaptchaProvider, SellerSpriteCaptchaDetector.
#include "captcha.hpp"

namespace captcha {

namespace {

// One static frame is handed to both create_module and exec_module, so whatever it holds is shared
// by the two phases.
kn::ModuleFrame g_frame{"captcha"};

const char kModuleDoc[] = "卖家精灵验证码检测与 provider 预留。";

// solve_image(self, image_path) -> str: no recognition provider is enabled in
// this version, whatever the image.
Ref solve_image(PyObject *const *) { kn::raise(PyExc_NotImplementedError, "当前版本未启用自动验证码识别"); }

// self is listed as an ordinary parameter. Access through an instance yields a bound method, so
// provider.solve_image(p) reaches the binder with two positional values, both of them required.
const kn::Param solve_image_params[] = {{"self"}, {"image_path", "Path"}};

// make_function stores the address of this spec, hence the static storage. return_check stays None
// despite the "str" annotation, because the body raises before there is a result to check.
const kn::FuncSpec solve_image_spec = {
    .name = "solve_image",
    .qualname = "SellerSpriteCaptchaProvider.solve_image",
    .doc = "识别图形验证码。\n"
           "\n"
           "        当前一期不自动识别验证码，后续接入超级鹰时实现该方法。\n"
           "        ",
    .params = solve_image_params,
    .nparams = 2,
    .return_annotation = "str",
    .return_check = kn::Check::None,
    .body = solve_image,
};

const char *const kDefaultSelectors[] = {
    "input[name*='captcha']",
    "img[src*='captcha']",
    ".captcha",
    "#captcha",
};

// `from module import name`, bound under the same name.
void bind_from(PyObject *ns, const char *module, const char *name) {
    Ref fromlist = kn::require(Py_BuildValue("(s)", name));
    // Level 0 makes the import absolute. The non-empty fromlist matters for dotted names:
    // importing "a.b" then returns a.b itself, where an empty one would return the top package a.
    Ref m = kn::require(PyImport_ImportModuleLevel(module, ns, ns, fromlist.get(), 0));
    Ref v = Ref::steal(PyObject_GetAttrString(m.get(), name));
    if (!v) {
        // A missing attribute becomes ImportError, as a from-import reports it. Other exceptions
        // raised by the lookup go on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kn::fail();
        PyErr_Clear();
        kn::raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    kn::bind(ns, name, v.get());
}

void exec_body(PyObject *ns) {
    PyObject *name = nullptr;
    if (!kn::check(PyDict_GetItemRef(ns, KN_ID("__name__"), &name))) kn::raise(PyExc_SystemError, "module without __name__");
    Ref module_name = Ref::steal(name);

    // The same ns is passed to make_function as the globals of solve_image, so the annotation text
    // "Path" can be resolved there.
    bind_from(ns, "pathlib", "Path");

    {
        Ref body = kn::class_namespace(module_name.get(), "SellerSpriteCaptchaProvider", "图形验证码识别 provider 协议预留。");
        Ref solve = kn::make_function(solve_image_spec, module_name.get(), ns);
        kn::bind(body.get(), "solve_image", solve.get());
        Ref cls = kn::make_class("SellerSpriteCaptchaProvider", body.get());
        kn::bind(ns, "SellerSpriteCaptchaProvider", cls.get());
    }

    {
        Ref body = kn::class_namespace(module_name.get(), "SellerSpriteCaptchaDetector", "检测卖家精灵页面是否出现验证码。");
        // One list, shared by the class and every instance (and mutable).
        Ref selectors = kn::require(PyList_New(0));
        for (const char *selector : kDefaultSelectors) {
            Ref s = kn::text(selector);
            kn::check(PyList_Append(selectors.get(), s.get()));
        }
        kn::bind(body.get(), "DEFAULT_SELECTORS", selectors.get());
        Ref detect = make_detect_function(module_name.get(), ns);
        kn::bind(body.get(), "detect", detect.get());
        Ref cls = kn::make_class("SellerSpriteCaptchaDetector", body.get());
        kn::bind(ns, "SellerSpriteCaptchaDetector", cls.get());
    }
}

int exec_module(PyObject *module) {
    return kn::frame_exec(g_frame, module, [](PyObject *ns) {
        kn::ready_function_type();
        ready_coroutine_types();
        exec_body(ns);
    });
}

PyObject *create_module(PyObject *module_spec, PyModuleDef *) { return kn::frame_create(g_frame, module_spec, kModuleDoc); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    // Safe without the GIL (see sync.hpp): the free-threaded build keeps it off.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The zero size asks the interpreter for no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvra.seller_sprite.scraping.captcha",
    nullptr,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace captcha

// This returns the definition rather than a finished module, and the import system then runs the
// create slot and after it the exec slot. The suffix after PyInit_ has to match the last part of
// the module name.
PyMODINIT_FUNC PyInit_captcha(void) { return PyModuleDef_Init(&captcha::module_def); }
