// spandsp's concealment of lost audio, made safe to call: before it fills a
// gap, its history is put in order by us (see fill()).
#pragma once

#include "SpandspHeaders.h"

namespace TarvikSip {

class Concealment
{
public:
    Concealment() { plc_init(&state); }

    // Good audio, remembered for what may be lost next.
    void heard(int16_t *samples, int count) { plc_rx(&state, samples, count); }
    // Audio in place of count samples that never came.
    void fill(int16_t *samples, int count);

private:
    plc_state_t state;
};

} // namespace TarvikSip
