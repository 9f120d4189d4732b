#pragma once
// An asynchronous video source type that does nothing itself: the test outputs
// its frames, as a camera source's worker and ticks do.

namespace corvantine::test {

// Registers the source type `id` once; later calls with the same id change nothing.
void register_async_test_source(const char* id);

}  // namespace corvantine::test
