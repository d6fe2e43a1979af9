// What the text-edit code needs of the module's fast paths, without a module:
// the harness has no registry object (its reads are not fuzzed here), and
// serialises with the native serialiser directly (the module puts its gate,
// which no harness changes, in front of the same call).
#include "fast_paths.hpp"
#include "json_fast.hpp"

namespace mirrel::fast {

bool read_for_edit(PyObject *, FileBytes &) { return false; }

bool serialise(PyObject *users, std::string &out) { return json_fast::dump_indent2(users, out); }

}  // namespace mirrel::fast
