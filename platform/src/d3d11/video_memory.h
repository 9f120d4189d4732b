#pragma once
// The memory of one texture subresource: the graphics card's memory on a real
// machine, here a mapping of its own named "simulated video memory", so that a
// measurement of the process can tell it apart (/proc/self/smaps).

#include <cstddef>
#include <cstdint>

namespace corvantine_platform::d3d11 {

class VideoMemory {
public:
    // Zeros, made resident as they are first touched.
    explicit VideoMemory(std::size_t bytes);
    ~VideoMemory();
    VideoMemory(VideoMemory&& other) noexcept;
    VideoMemory& operator=(VideoMemory&&) = delete;
    VideoMemory(const VideoMemory&) = delete;
    VideoMemory& operator=(const VideoMemory&) = delete;

    std::uint8_t* data() { return bytes_; }
    const std::uint8_t* data() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace corvantine_platform::d3d11
