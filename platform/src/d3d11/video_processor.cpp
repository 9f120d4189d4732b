// The video processor: an enumerator for a content description, a processor
// with its stream and output states, input and output views, and a Blt that
// converts a BGRA or RGBA picture into NV12 for real, with the colour spaces
// set. An output colour space never set is BT.601 studio range, as a driver's
// default is.

#include <optional>
#include <string>

#include "rgb_to_nv12.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

namespace {

struct YcbcrSpace {
    bool bt709 = false;  // else BT.601
    bool studio = true;  // else full range
};

class ProcessorEnumerator final : public ID3D11VideoProcessorEnumerator, public DeviceChild {
public:
    ProcessorEnumerator(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc) : DeviceChild(device), desc_(desc) {}
    CORVANTINE_COM_METHODS(IUnknown, ID3D11DeviceChild, ID3D11VideoProcessorEnumerator)
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { *device = device_or_self(); }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
        if (desc == nullptr) return E_INVALIDARG;
        *desc = desc_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) override {
        if (flags == nullptr) return E_INVALIDARG;
        *flags = 0;
        if (format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_NV12) {
            *flags |= D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT;
        }
        if (format == DXGI_FORMAT_NV12) *flags |= D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
        return S_OK;
    }
    const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc() const { return desc_; }

private:
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
};

class Processor final : public ID3D11VideoProcessor, public DeviceChild {
public:
    Processor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc) : DeviceChild(device), desc_(desc) {}
    CORVANTINE_COM_METHODS(IUnknown, ID3D11DeviceChild, ID3D11VideoProcessor)
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { *device = device_or_self(); }
    void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override { *desc = desc_; }

    D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
    YcbcrSpace output_space;        // BT.601 studio until set
    bool studio_rgb_input = false;  // full-range RGB until set
    std::optional<RECT> source_rect, dest_rect, target_rect;
};

template <class Interface, class Desc>
class ProcessorViewOf final : public Interface, public DeviceChild {
public:
    ProcessorViewOf(Device* device, Texture* texture, const Desc& desc) : DeviceChild(device), texture_(texture), desc_(desc) {
        texture_->AddRef();
    }
    ~ProcessorViewOf() override { texture_->Release(); }
    CORVANTINE_COM_METHODS(IUnknown, ID3D11DeviceChild, ID3D11View, Interface)
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { *device = device_or_self(); }
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override {
        texture_->AddRef();
        *resource = texture_;
    }
    void STDMETHODCALLTYPE GetDesc(Desc* desc) override { *desc = desc_; }
    Texture* texture() const { return texture_; }

private:
    Texture* texture_;
    Desc desc_;
};

using ProcessorInputView = ProcessorViewOf<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using ProcessorOutputView = ProcessorViewOf<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;

template <class T, class I>
T* ours(I* object, Device* device, const char* call) {
    auto* found = dynamic_cast<T*>(object);
    if (found == nullptr) misuse(std::string(call) + " with an object this layer did not make");
    if (found->device() != device) misuse(std::string(call) + " with an object of another device");
    return found;
}

bool whole(const std::optional<RECT>& rect, UINT width, UINT height) {
    return !rect || (rect->left == 0 && rect->top == 0 && rect->right == static_cast<LONG>(width) &&
                     rect->bottom == static_cast<LONG>(height));
}

}  // namespace

HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                               ID3D11VideoProcessorEnumerator** enumerator) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CreateVideoProcessorEnumerator");
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = nullptr;
    if (const HRESULT hr = gate("ID3D11VideoDevice::CreateVideoProcessorEnumerator"); FAILED(hr)) return hr;
    if (desc == nullptr || desc->InputWidth == 0 || desc->InputHeight == 0 || desc->OutputWidth == 0 ||
        desc->OutputHeight == 0) {
        return E_INVALIDARG;
    }
    *enumerator = new ProcessorEnumerator(this, *desc);
    return S_OK;
}

HRESULT Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, UINT rate_conversion_index,
                                     ID3D11VideoProcessor** processor) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CreateVideoProcessor");
    if (processor == nullptr) return E_POINTER;
    *processor = nullptr;
    auto* e = ours<ProcessorEnumerator>(enumerator, this, "CreateVideoProcessor");
    if (const HRESULT hr = gate("ID3D11VideoDevice::CreateVideoProcessor"); FAILED(hr)) return hr;
    if (rate_conversion_index != 0) return E_INVALIDARG;  // one rate conversion: none
    *processor = new Processor(this, e->desc());
    return S_OK;
}

HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                              const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                              ID3D11VideoProcessorInputView** view) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CreateVideoProcessorInputView");
    if (view == nullptr) return E_POINTER;
    *view = nullptr;
    Texture* texture = as_texture(resource, this, "CreateVideoProcessorInputView");
    ours<ProcessorEnumerator>(enumerator, this, "CreateVideoProcessorInputView");
    if (const HRESULT hr = gate("ID3D11VideoDevice::CreateVideoProcessorInputView"); FAILED(hr)) return hr;
    const DXGI_FORMAT f = texture->desc().Format;
    if (desc == nullptr || desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
        desc->Texture2D.ArraySlice >= texture->desc().ArraySize ||
        (f != DXGI_FORMAT_B8G8R8A8_UNORM && f != DXGI_FORMAT_R8G8B8A8_UNORM)) {
        return E_INVALIDARG;
    }
    *view = new ProcessorInputView(this, texture, *desc);
    return S_OK;
}

HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                               ID3D11VideoProcessorOutputView** view) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CreateVideoProcessorOutputView");
    if (view == nullptr) return E_POINTER;
    *view = nullptr;
    Texture* texture = as_texture(resource, this, "CreateVideoProcessorOutputView");
    ours<ProcessorEnumerator>(enumerator, this, "CreateVideoProcessorOutputView");
    if (const HRESULT hr = gate("ID3D11VideoDevice::CreateVideoProcessorOutputView"); FAILED(hr)) return hr;
    // An output view needs a render target.
    if (desc == nullptr || desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
        texture->desc().Format != DXGI_FORMAT_NV12 || !(texture->desc().BindFlags & D3D11_BIND_RENDER_TARGET)) {
        return E_INVALIDARG;
    }
    *view = new ProcessorOutputView(this, texture, *desc);
    return S_OK;
}

void Context::VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* processor, BOOL enable, const RECT* rect) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetOutputTargetRect");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetOutputTargetRect");
    p->target_rect = enable && rect ? std::optional<RECT>(*rect) : std::nullopt;
}

void Context::VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetOutputColorSpace");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetOutputColorSpace");
    if (color_space == nullptr) misuse("VideoProcessorSetOutputColorSpace without a colour space");
    p->output_space = YcbcrSpace{color_space->YCbCr_Matrix == 1, color_space->Nominal_Range != 2};
}

void Context::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor, DXGI_COLOR_SPACE_TYPE color_space) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext1::VideoProcessorSetOutputColorSpace1");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetOutputColorSpace1");
    switch (color_space) {
        case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601:
            p->output_space = {false, true};
            break;
        case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601:
            p->output_space = {false, false};
            break;
        case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709:
            p->output_space = {true, true};
            break;
        case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709:
            p->output_space = {true, false};
            break;
        default:
            misuse("an output colour space for NV12 that is not a YCbCr one of BT.601 or BT.709");
    }
}

void Context::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* processor, UINT stream,
                                                 D3D11_VIDEO_FRAME_FORMAT format) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetStreamFrameFormat");
    ours<Processor>(processor, device(), "VideoProcessorSetStreamFrameFormat");
    if (stream != 0) misuse("streams other than 0 are not simulated");
    if (format != D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE) misuse("interlaced input is not simulated");
}

void Context::VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, UINT stream,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetStreamColorSpace");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetStreamColorSpace");
    if (stream != 0 || color_space == nullptr) misuse("VideoProcessorSetStreamColorSpace of stream 0 only");
    p->studio_rgb_input = color_space->RGB_Range == 1;
}

void Context::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, UINT stream,
                                                 DXGI_COLOR_SPACE_TYPE color_space) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext1::VideoProcessorSetStreamColorSpace1");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetStreamColorSpace1");
    if (stream != 0) misuse("streams other than 0 are not simulated");
    if (color_space == DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709) {
        p->studio_rgb_input = false;
    } else if (color_space == DXGI_COLOR_SPACE_RGB_STUDIO_G22_NONE_P709) {
        p->studio_rgb_input = true;
    } else {
        misuse("an input colour space for RGB that is not sRGB full or studio range");
    }
}

void Context::VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                                const RECT* rect) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetStreamSourceRect");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetStreamSourceRect");
    if (stream != 0) misuse("streams other than 0 are not simulated");
    p->source_rect = enable && rect ? std::optional<RECT>(*rect) : std::nullopt;
}

void Context::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                              const RECT* rect) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetStreamDestRect");
    auto* p = ours<Processor>(processor, device(), "VideoProcessorSetStreamDestRect");
    if (stream != 0) misuse("streams other than 0 are not simulated");
    p->dest_rect = enable && rect ? std::optional<RECT>(*rect) : std::nullopt;
}

void Context::VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, UINT stream, BOOL) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorSetStreamAutoProcessingMode");
    ours<Processor>(processor, device(), "VideoProcessorSetStreamAutoProcessingMode");
    if (stream != 0) misuse("streams other than 0 are not simulated");
}

HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                                   UINT, UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoContext::VideoProcessorBlt");
    const auto held = device()->hold();
    auto* p = ours<Processor>(processor, device(), "VideoProcessorBlt");
    auto* out = ours<ProcessorOutputView>(view, device(), "VideoProcessorBlt");
    if (stream_count != 1 || streams == nullptr || !streams[0].Enable || streams[0].pInputSurface == nullptr) {
        return E_INVALIDARG;
    }
    if (streams[0].PastFrames != 0 || streams[0].FutureFrames != 0) misuse("reference frames are not simulated");
    auto* in = ours<ProcessorInputView>(streams[0].pInputSurface, device(), "VideoProcessorBlt");
    if (const HRESULT hr = device()->gate("ID3D11VideoContext::VideoProcessorBlt"); FAILED(hr)) return hr;
    Texture* from = in->texture();
    Texture* to = out->texture();
    if (!from->may_touch() || !to->may_touch()) {
        misuse("VideoProcessorBlt on a keyed-mutex texture whose mutex this device does not hold");
    }
    if (from->state(0).mapped || to->state(0).mapped) misuse("VideoProcessorBlt on a mapped texture");
    const UINT width = to->desc().Width;
    const UINT height = to->desc().Height;
    if (from->desc().Width != width || from->desc().Height != height || p->desc_.InputWidth != width ||
        p->desc_.InputHeight != height || !whole(p->source_rect, width, height) ||
        !whole(p->dest_rect, width, height) || !whole(p->target_rect, width, height)) {
        misuse("scaling or placing the picture is not simulated: input, output and rectangles must be one size");
    }
    const RgbToNv12Space space{from->desc().Format == DXGI_FORMAT_B8G8R8A8_UNORM, p->studio_rgb_input,
                               p->output_space.bt709, p->output_space.studio};
    rgb_to_nv12(space, from->slice(0).data(), from->row_pitch(), to->slice(0).data(), to->row_pitch(), width, height);
    return S_OK;
}

}  // namespace corvantine_platform::d3d11
