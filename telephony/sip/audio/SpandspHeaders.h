// spandsp's codec, concealment and tone headers, as C++ must include them,
// with the G.722 states' layout in view so that an encoder's state can be
// copied. Included by the codec sources only: none of it reaches a
// header of ours, and nothing here includes libre.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/complex.h>
#include <spandsp/logging.h>
#include <spandsp/tone_detect.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
#include <spandsp/plc.h>
#include <spandsp/dtmf.h>
#include <spandsp/private/g722.h>
