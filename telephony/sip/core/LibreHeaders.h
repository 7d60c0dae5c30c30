// libre, as C++ must include it: their headers use fixed-width
// integers and va_list without including what declares them.
#pragma once

#include <cstdarg>
#include <cstdint>

// re_dbg.h wants its caller's module name and level. Ours only routes libre's
// own messages (LibreDiagnostics, which includes re_dbg.h: it has no include
// guard) and prints none through its macros.
#define DEBUG_MODULE "conferencia"
#define DEBUG_LEVEL 0

#include <re.h>
