#pragma once
// A white picture source of a given size, drawn by OBS as any parent of a send
// filter: for the capture's tests and its benchmark.
//
// libobs needs an X display: run under xvfb-run -a.

#include <obs.h>

#include <cstdint>

namespace corvantine::test {

// A private source drawing white over all of width x height; the caller owns it.
obs_source_t* create_picture_source(std::uint32_t width, std::uint32_t height);

}  // namespace corvantine::test
