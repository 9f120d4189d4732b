#pragma once
// libobs at 1080p60 on Mesa's software renderer, with an asynchronous source
// on output channel 0, so that OBS takes and recycles the frames as it does in use.
//
// libobs needs an X display: run under xvfb-run -a.

#include <obs.h>

namespace corvantine::bench {

// Starts libobs on first use; nullptr when it cannot start.
obs_source_t* obs_bench_source();

}  // namespace corvantine::bench
