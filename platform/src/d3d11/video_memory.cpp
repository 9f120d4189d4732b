/*
 * Gives the simulated card's memory as shared mappings of an anonymous memory file, or as private
 * anonymous memory when no such file can be made, and unmaps it when its VideoMemory dies.
 */
#include "video_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace corvantine_platform::d3d11 {

namespace {

void* map_named(std::size_t bytes) {
    const int file = memfd_create("simulated video memory", MFD_CLOEXEC);
    void* mapped = MAP_FAILED;
    if (file >= 0 && ftruncate(file, static_cast<off_t>(bytes)) == 0) {
        mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    }
    // The mapping keeps the file alive, so the descriptor can be closed here.
    if (file >= 0) close(file);
    // Without a file of its own, plain memory does.
    if (mapped == MAP_FAILED) mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "simulated video memory: no room for %zu bytes\n", bytes);
        std::abort();
    }
    return mapped;
}

}  // namespace

VideoMemory::VideoMemory(std::size_t bytes) : size_(bytes) {
    // A size of 0 maps nothing, since mmap refuses a zero length.
    if (bytes != 0) bytes_ = static_cast<std::uint8_t*>(map_named(bytes));
}

VideoMemory::~VideoMemory() {
    if (bytes_ != nullptr) munmap(bytes_, size_);
}

// The moved-from object keeps null, so its destructor never unmaps the mapping.
VideoMemory::VideoMemory(VideoMemory&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

}  // namespace corvantine_platform::d3d11
