#pragma once
// Test access to the thread names the system gave. Linux keeps 15 bytes of a
// name; the full names are kept here.

#include <string>
#include <vector>

namespace corvantine_platform {

// The full names of the threads alive now that were named, in no set order.
std::vector<std::string> live_thread_names();

}  // namespace corvantine_platform
