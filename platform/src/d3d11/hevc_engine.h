#pragma once
// The decode engine behind a simulated video decoder: Debian's libavcodec,
// fed the rebuilt HEVC stream one picture at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulation.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace corvantine_platform::d3d11 {

// One libavcodec object, counted among the layer's live objects.
template <class T>
class LibavObject final : public Counted {
public:
    LibavObject(T* object, void (*free)(T**)) : object_(object), free_(free) {}
    ~LibavObject() override { free_(&object_); }
    T* get() const { return object_; }

private:
    T* object_;
    void (*free_)(T**);
};

class HevcEngine {
public:
    ~HevcEngine();

    // Null when libavcodec cannot decode HEVC.
    static std::unique_ptr<HevcEngine> make();

    // Decodes one picture's units (Annex B, parameter sets first) into the
    // NV12 slice; an error text when libavcodec gives no picture.
    std::optional<std::string> decode(const std::vector<std::uint8_t>& units, std::uint8_t* nv12, UINT row_pitch,
                                      UINT texture_height, UINT width, UINT height);

    // libavcodec's pictures (its reference pictures among them) live in the
    // card's memory, as a hardware decoder's do: a pool of simulated video
    // memory for pictures of one size.
    AVBufferPool* picture_pool = nullptr;
    std::size_t picture_pool_bytes = 0;

private:
    HevcEngine() = default;
    std::unique_ptr<LibavObject<AVCodecContext>> context_;
    std::unique_ptr<LibavObject<AVPacket>> packet_;
    std::unique_ptr<LibavObject<AVFrame>> frame_;
    std::vector<std::uint8_t> padded_;
};

}  // namespace corvantine_platform::d3d11
