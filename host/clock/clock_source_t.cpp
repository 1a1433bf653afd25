#include "clock_source_t.h"

#include "real_clock_t.h"
#include "single_shot_t.h"

namespace timing {

clock_source_t::~clock_source_t() = default;

clock_source_t &clock_source_t::real()
{
    static real_clock_t clock;
    return clock;
}

void clock_source_t::fire(single_shot_t &timer) { timer.fire(); }

} // namespace timing
