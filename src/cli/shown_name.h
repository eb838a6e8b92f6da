// A file name as the program's messages print it. A name may hold any byte
// but the slash and NUL: a newline in it would start a line of its own in a
// message, an escape sequence would drive the terminal. Control characters
// (below 0x20, DEL, and the C1 controls as UTF-8 writes them) are printed
// as \n, \t, \r or \xHH; every other byte, a backslash too, as it is.
#pragma once

#include <string>

namespace zubrix {

std::string shownName(const std::string& name);

}  // namespace zubrix
