// The conventional form's run: each FILE in turn (compressed to FILE.zbx,
// restored from it, tested or listed), or standard input to standard output.
// A file that fails is reported by name on standard error and the others
// still go on. Outputs are made by the library's file functions (a
// temporary file renamed into place); --rm removes an input only after its
// output is complete, renamed and of the size written.
#pragma once

#include "cli/command_line.h"
#include "zubrix/zubrix.h"

namespace zubrix {

// Returns the exit status: 0 when every file succeeded, 1 otherwise.
// `base` carries the temporary-output hook for the signal handlers.
int runConventional(const CommandLine& command, const Progress& base);

}  // namespace zubrix
