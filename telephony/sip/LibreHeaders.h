// libre, as C++ must include it: their headers use fixed-width
// integers and va_list without including what declares them.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <re.h>
