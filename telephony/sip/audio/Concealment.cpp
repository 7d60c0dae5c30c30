#include "Concealment.h"

#include <algorithm>
#include <iterator>

namespace TarvikSip {

void Concealment::fill(int16_t *samples, int count)
{
    // spandsp 0.0.6 puts its history ring in order with a memcpy onto
    // itself when a gap starts, which is undefined. The same rotation done
    // here first leaves it nothing to move.
    if (state.missing_samples == 0 && state.buf_ptr != 0) {
        std::rotate(std::begin(state.history), std::begin(state.history) + state.buf_ptr, std::end(state.history));
        state.buf_ptr = 0;
    }
    plc_fillin(&state, samples, count);
}

} // namespace TarvikSip
