// The gate of the fast paths: what a caller may change, and how a change is
// seen.  A fast path (fast_paths.hpp) stands in for the general path only
// while the gate holds; otherwise it declines and the general path runs,
// producing the exact result or error.
//
// Taken once per call, before any fast path does anything.  It holds when
// everything the fast paths stand in for is still as it was at import:
//   - the names they rely on (module attributes such as json, json.loads,
//     json._default_decoder, hmac.compare_digest, ...) are bound to the same
//     objects; the dictionaries holding them are watched, so this costs a flag
//     test until one of them changes;
//   - the classes involved (MCPMirrel, MCPUser, the concrete path class, the
//     json decoder and encoder classes, the class of the random source
//     secrets.choice draws from) are unchanged, additions included: their
//     version tags match, or, after a change, every class of their MRO holds
//     exactly what it held at import;
//   - the two objects the general path calls into, json's default decoder and
//     secrets' random source, are of the same class and hold the same
//     attributes: their whole __dict__, compared item by item by each call
//     that stands in for them (a store to an instance attribute reaches no
//     dict watcher);
//   - the Python functions the general path runs (json.loads, json.dumps, the
//     decoder's, encoder's and random source's methods it calls, MCPUser's
//     __init__) still have the code and defaults they had: these change by
//     assignment to an attribute of the function, which nothing watches, so
//     their pointers are compared each time; the keyword defaults dict, which
//     can also change in place, is watched and compared after a change.
// The instance check adds the registry object itself: exactly an MCPMirrel
// whose __dict__ holds only exact-str names that shadow nothing of the class.
//
// The gate runs no Python code of its own, but its look-ups in dicts a caller
// can fill (module namespaces, the two objects' __dict__, keyword defaults,
// the instance's __dict__) compare each name with any key of the same hash,
// and a key of the caller's runs its own __eq__ there.  A comparison that
// fails is the gate's own: its error is cleared and it counts as "changed",
// so that the general path runs and answers, or meets the same key in its own
// look-ups and raises as it does.  Only an interruption (KeyboardInterrupt,
// SystemExit: anything that is not an Exception) is not the gate's to drop:
// it propagates.  Nothing else raises, but a failure to allocate an
// instance's __dict__.  The same holds for the look-ups the fast paths make
// after the gate (instance_attr, module_value): Python code they run meanwhile
// may have let a caller put such a key there.
#pragma once

#include "mirrel.hpp"

namespace mirrel::fast {

// Remember what the gate compares with (end of the module's exec step).
void capture_originals(PyObject *ns);

// The gate for everything but the registry object itself.  The two objects
// the general path calls into, whose dicts are compared item by item, are
// checked by the paths that stand in for them: the decoder by those that
// read the registry (read_gate()), the random source by generate
// (random_source_unchanged()).
bool environment_unchanged();

// The whole gate for a call on a registry object; `dict` receives the
// instance's __dict__.
bool gate(PyObject *self, Ref &dict);

// ... for one that reads the registry, standing in for json.loads.
bool read_gate(PyObject *self, Ref &dict);

// secrets' random source as it was (for generate, with environment_unchanged()).
bool random_source_unchanged();

// An attribute of an instance the gate passed (a new reference: another
// thread may delete it meanwhile; null when it has none, or when a key of the
// caller's put there since fails to compare: not applicable).
Ref instance_attr(const Ref &dict, PyObject *name);

// A module-level value of this module now (a new reference; null when
// unbound, or when a key of the caller's fails to compare: not applicable).
Ref module_value(PyObject *name);

// What the import found, for the fast paths to build with while the gate
// holds (references kept for the process).
struct Imported {
    PyTypeObject *user_class = nullptr;  // MCPUser
    PyTypeObject *path_class = nullptr;  // the concrete class of Path objects
    bool user_plain_new = false;         // MCPUser is made by object.__new__ and its fields
    PyObject *nan = nullptr;             // the standard decoder's constants
    PyObject *pos_inf = nullptr;
    PyObject *neg_inf = nullptr;
};
const Imported &imported();

}  // namespace mirrel::fast
