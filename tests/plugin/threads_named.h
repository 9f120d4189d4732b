#pragma once
// This process's threads by the name the kernel keeps (its first 15 characters).

#include <cstddef>
#include <string>

namespace corvantine::test {

std::size_t threads_named(const std::string& kernel_name);
// A worker names itself once it runs: waits up to 60 s for the count to settle.
bool threads_named_become(const std::string& kernel_name, std::size_t count);

}  // namespace corvantine::test
