#include "decoder/d3d11/read_back.h"

#include "decoder/d3d11/gpu_failure.h"

namespace corvantine::decoder {

namespace {

// Holds the bundle's read guard for one read-back.
class ReadGuard {
public:
    explicit ReadGuard(SurfaceBundle& bundle) : bundle_(bundle) { bundle_.read_guard = -1; }
    ~ReadGuard() { bundle_.read_guard = 0; }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    SurfaceBundle& bundle_;
};

}  // namespace

DecodeResult<void> read_back_picture(const DecodedPicture& picture, PlaneCopy copy) {
    SurfaceBundle& bundle = *picture.bundle;
    // The one staging texture serves every read of the bundle.
    if (bundle.read_guard != 0) return fail_message("a picture was read inside another's read");
    ReadGuard guard(bundle);

    bundle.context->CopySubresourceRegion(bundle.staging.get(), 0, 0, 0, 0, bundle.array.get(),
                                          static_cast<UINT>(picture.index), nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (const HRESULT hr = bundle.context->Map(bundle.staging.get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
        return fail(gpu_failure("the picture could not be read", hr));
    }
    const std::size_t y_length = std::size_t{mapped.RowPitch} * bundle.height;
    const auto* base = static_cast<const std::uint8_t*>(mapped.pData);
    const PlaneView y{{base, y_length}, mapped.RowPitch};
    const PlaneView uv{{base + y_length, y_length / 2}, mapped.RowPitch};
    copy(y, uv);
    bundle.context->Unmap(bundle.staging.get(), 0);
    return Ok{};
}

}  // namespace corvantine::decoder
