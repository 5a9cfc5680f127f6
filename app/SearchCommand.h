#pragma once
// `glimmerdock --search WORDS…`: prints the library files that match, best first, and exits,
// without a display, GTK or the running program. Handled before anything else starts.
//
//   if (auto status = gd::searchCommand(argc, argv)) return *status;

#include <cstdio>
#include <optional>

namespace gd {

// The exit status when the arguments ask for a search (0: printed at least one match, 1:
// nothing matches), else absent. `--json` prints a JSON array of {"path", "item"} instead of
// one path a line. Writes to `out`; the settings must already be in place (see setDefaults).
std::optional<int> searchCommand(int argc, char** argv, std::FILE* out = stdout);

}  // namespace gd
