/*
 * Implements the media type, memory buffer and sample objects over attribute items. A media type
 * answers each query from a copy of its items taken through items(), so one answer reads one
 * snapshot. A sample keeps an ordered list of buffer references under the recursive lock lock_.
 * ConvertToContiguousBuffer and CopyToBuffer lock each buffer in list order and copy its current
 * bytes end to end. Both rely on MemoryBuffer, whose memory is one aligned block sized once at
 * construction.
 */
#include "media_foundation/media_objects.h"

#include <mfapi.h>
#include <mferror.h>

#include <cstdlib>
#include <cstring>

namespace corvantine_platform {

namespace {

// Finds the first item with the key and returns its value only when that value holds a T. A key
// stored with another type gives null, and later items with the same key are not looked at.
template <class T>
const T* item_of(const AttributeItems& items, REFGUID key) {
    for (const AttributeItem& item : items) {
        if (item.key == key) return std::get_if<T>(&item.value);
    }
    return nullptr;
}

}  // namespace

HRESULT MediaType::GetMajorType(GUID* major_type) {
    CORVANTINE_ENTER("IMFMediaType::GetMajorType");
    if (major_type == nullptr) return E_POINTER;
    // all must outlive major, which points into this copy.
    const AttributeItems all = items();
    const GUID* major = item_of<GUID>(all, MF_MT_MAJOR_TYPE);
    if (major == nullptr) return MF_E_ATTRIBUTENOTFOUND;
    *major_type = *major;
    return S_OK;
}

HRESULT MediaType::IsCompressedFormat(BOOL* compressed) {
    CORVANTINE_ENTER("IMFMediaType::IsCompressedFormat");
    if (compressed == nullptr) return E_POINTER;
    const AttributeItems all = items();
    // A missing attribute, one not stored as UINT32, or a stored 0 all count as compressed. Only a
    // nonzero value makes the type uncompressed.
    const UINT32* independent = item_of<UINT32>(all, MF_MT_ALL_SAMPLES_INDEPENDENT);
    *compressed = independent == nullptr || *independent == 0;
    return S_OK;
}

HRESULT MediaType::IsEqual(IMFMediaType* type, DWORD* flags) {
    CORVANTINE_ENTER("IMFMediaType::IsEqual");
    if (type == nullptr || flags == nullptr) return E_INVALIDARG;
    AttributeItems theirs;
    {
        LayerScope inside;
        theirs = read_attributes(type);
    }
    const AttributeItems ours = items();
    // Compares one key across both lists, using the last item with that key in each. A key absent
    // from both counts as the same; a key absent from only one counts as different.
    const auto same = [&](REFGUID key) {
        const AttributeValue* a = nullptr;
        const AttributeValue* b = nullptr;
        for (const AttributeItem& i : ours) {
            if (i.key == key) a = &i.value;
        }
        for (const AttributeItem& i : theirs) {
            if (i.key == key) b = &i.value;
        }
        return (a == nullptr && b == nullptr) || (a && b && same_value(*a, *b));
    };
    *flags = 0;
    if (same(MF_MT_MAJOR_TYPE)) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    if (same(MF_MT_SUBTYPE)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    if (same(MF_MT_USER_DATA)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    // Format data matches only if every key of either list, except user data, passes same.
    // Example: ours holds major type and subtype, and theirs holds those plus a frame size. The
    // frame size is absent from ours, so data stays false, and the result is the other three flags
    // with S_FALSE.
    bool data = true;
    const AttributeItems& their_items = theirs;
    for (const AttributeItems* list : {&ours, &their_items}) {
        for (const AttributeItem& i : *list) {
            if (!(i.key == MF_MT_USER_DATA) && !same(i.key)) data = false;
        }
    }
    if (data) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    // S_OK only when all four equality flags are set; any difference still returns the partial
    // flags, with S_FALSE.
    return *flags == 0xF ? S_OK : S_FALSE;
}

HRESULT MediaType::GetRepresentation(GUID, LPVOID* value) {
    CORVANTINE_ENTER("IMFMediaType::GetRepresentation");
    // The output is nulled before E_NOTIMPL so a caller does not read a stale pointer.
    if (value) *value = nullptr;
    return E_NOTIMPL;
}

HRESULT MediaType::FreeRepresentation(GUID, LPVOID) {
    CORVANTINE_ENTER("IMFMediaType::FreeRepresentation");
    return E_NOTIMPL;
}

// Each item is set onto the new type in list order.
MediaType* copy_type(const AttributeItems& items) {
    auto* made = new MediaType;
    for (const AttributeItem& i : items) made->set(i.key, i.value);
    return made;
}

MemoryBuffer::MemoryBuffer(DWORD max_length, DWORD alignment)
    : ComObject("IMFMediaBuffer"), max_length_(max_length) {
    // alignment is a mask, so one more is the byte alignment; anything below 16 bytes is raised to
    // 16.
    std::size_t align = static_cast<std::size_t>(alignment) + 1;
    if (align < 16) align = 16;
    // std::aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded
    // up, and a zero length still asks for one aligned block. Example: max_length 100 with
    // alignment 0x1F gives align 32 and (100 + 31) / 32 * 32 = 128 bytes. max_length 0 with
    // alignment 0 gives 16 bytes.
    const std::size_t bytes = (static_cast<std::size_t>(max_length ? max_length : 1) + align - 1) / align * align;
    // A failed allocation leaves data_ null, which allocated() reports to the creator.
    data_ = static_cast<BYTE*>(std::aligned_alloc(align, bytes));
}

MemoryBuffer::~MemoryBuffer() { std::free(data_); }

HRESULT MemoryBuffer::Lock(BYTE** buffer, DWORD* max_length, DWORD* current_length) {
    CORVANTINE_ENTER("IMFMediaBuffer::Lock");
    if (buffer == nullptr) return E_INVALIDARG;
    // Every Lock returns the same block; the count only records how deeply locks are nested.
    ++locks_;
    *buffer = data_;
    if (max_length) *max_length = max_length_;
    if (current_length) *current_length = current_length_;
    return S_OK;
}

HRESULT MemoryBuffer::Unlock() {
    CORVANTINE_ENTER("IMFMediaBuffer::Unlock");
    // An Unlock without a matching Lock leaves the count at zero and still succeeds.
    if (locks_ > 0) --locks_;
    return S_OK;
}

HRESULT MemoryBuffer::GetCurrentLength(DWORD* current_length) {
    CORVANTINE_ENTER("IMFMediaBuffer::GetCurrentLength");
    if (current_length == nullptr) return E_INVALIDARG;
    *current_length = current_length_;
    return S_OK;
}

HRESULT MemoryBuffer::SetCurrentLength(DWORD current_length) {
    CORVANTINE_ENTER("IMFMediaBuffer::SetCurrentLength");
    // The current length may reach max_length_, the size asked for, but not the rounded-up
    // allocation beyond it.
    if (current_length > max_length_) return E_INVALIDARG;
    current_length_ = current_length;
    return S_OK;
}

HRESULT MemoryBuffer::GetMaxLength(DWORD* max_length) {
    CORVANTINE_ENTER("IMFMediaBuffer::GetMaxLength");
    if (max_length == nullptr) return E_INVALIDARG;
    *max_length = max_length_;
    return S_OK;
}

HRESULT Sample::GetSampleFlags(DWORD* flags) {
    CORVANTINE_ENTER("IMFSample::GetSampleFlags");
    if (flags == nullptr) return E_POINTER;
    // lock_ is recursive because CopyToBuffer calls GetTotalLength while already holding it.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    *flags = flags_;
    return S_OK;
}

HRESULT Sample::SetSampleFlags(DWORD flags) {
    CORVANTINE_ENTER("IMFSample::SetSampleFlags");
    std::lock_guard<std::recursive_mutex> hold(lock_);
    flags_ = flags;
    return S_OK;
}

HRESULT Sample::GetSampleTime(LONGLONG* time) {
    CORVANTINE_ENTER("IMFSample::GetSampleTime");
    if (time == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A time of 0 set by SetSampleTime is returned; only a sample never given a time fails.
    if (!has_time_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *time = time_;
    return S_OK;
}

HRESULT Sample::SetSampleTime(LONGLONG time) {
    CORVANTINE_ENTER("IMFSample::SetSampleTime");
    std::lock_guard<std::recursive_mutex> hold(lock_);
    has_time_ = true;
    time_ = time;
    return S_OK;
}

HRESULT Sample::GetSampleDuration(LONGLONG* duration) {
    CORVANTINE_ENTER("IMFSample::GetSampleDuration");
    if (duration == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!has_duration_) return MF_E_NO_SAMPLE_DURATION;
    *duration = duration_;
    return S_OK;
}

HRESULT Sample::SetSampleDuration(LONGLONG duration) {
    CORVANTINE_ENTER("IMFSample::SetSampleDuration");
    std::lock_guard<std::recursive_mutex> hold(lock_);
    has_duration_ = true;
    duration_ = duration;
    return S_OK;
}

HRESULT Sample::GetBufferCount(DWORD* count) {
    CORVANTINE_ENTER("IMFSample::GetBufferCount");
    if (count == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
}

HRESULT Sample::GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) {
    CORVANTINE_ENTER("IMFSample::GetBufferByIndex");
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The index is checked against the count under the lock, so the list cannot change between the
    // check and the read.
    if (index >= buffers_.size()) return E_INVALIDARG;
    *buffer = buffers_[index].share_out();
    return S_OK;
}

HRESULT Sample::ConvertToContiguousBuffer(IMFMediaBuffer** buffer) {
    CORVANTINE_ENTER("IMFSample::ConvertToContiguousBuffer");
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    LayerScope inside;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // An empty sample has nothing to join and fails with E_UNEXPECTED. A single buffer is already
    // contiguous and is handed out itself, not copied.
    if (buffers_.empty()) return E_UNEXPECTED;
    if (buffers_.size() == 1) {
        *buffer = buffers_[0].share_out();
        return S_OK;
    }
    // The new buffer's size is the sum of current lengths, not of maximum lengths. Example:
    // buffers holding 10 and 6 bytes become one 16-byte buffer.
    DWORD total = 0;
    for (const auto& b : buffers_) {
        DWORD length = 0;
        b->GetCurrentLength(&length);
        total += length;
    }
    // MemoryBuffer raises alignment 0 to 16 bytes.
    auto joined = Ref<IMFMediaBuffer>::adopt(new MemoryBuffer(total, 0));
    BYTE* to = nullptr;
    joined->Lock(&to, nullptr, nullptr);
    for (const auto& b : buffers_) {
        BYTE* from = nullptr;
        DWORD length = 0;
        if (SUCCEEDED(b->Lock(&from, nullptr, &length))) {
            if (length) std::memcpy(to, from, length);
            to += length;
            b->Unlock();
        }
    }
    joined->Unlock();
    joined->SetCurrentLength(total);
    // The joined buffer replaces all the old ones. GetBufferCount then reports 1, and a later call
    // finds the sample already contiguous.
    buffers_.clear();
    buffers_.push_back(joined);
    *buffer = joined.share_out();
    return S_OK;
}

HRESULT Sample::AddBuffer(IMFMediaBuffer* buffer) {
    CORVANTINE_ENTER("IMFSample::AddBuffer");
    if (buffer == nullptr) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The sample keeps its own reference; the same buffer added twice appears twice.
    buffers_.push_back(Ref<IMFMediaBuffer>::share(buffer));
    return S_OK;
}

HRESULT Sample::RemoveBufferByIndex(DWORD index) {
    CORVANTINE_ENTER("IMFSample::RemoveBufferByIndex");
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    // Later buffers move down one index.
    buffers_.erase(buffers_.begin() + index);
    return S_OK;
}

HRESULT Sample::RemoveAllBuffers() {
    CORVANTINE_ENTER("IMFSample::RemoveAllBuffers");
    std::lock_guard<std::recursive_mutex> hold(lock_);
    buffers_.clear();
    return S_OK;
}

HRESULT Sample::GetTotalLength(DWORD* total_length) {
    CORVANTINE_ENTER("IMFSample::GetTotalLength");
    if (total_length == nullptr) return E_POINTER;
    LayerScope inside;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    *total_length = 0;
    // Sums current lengths, so a buffer allocated large but holding nothing adds zero.
    for (const auto& b : buffers_) {
        DWORD length = 0;
        b->GetCurrentLength(&length);
        *total_length += length;
    }
    return S_OK;
}

HRESULT Sample::CopyToBuffer(IMFMediaBuffer* buffer) {
    CORVANTINE_ENTER("IMFSample::CopyToBuffer");
    if (buffer == nullptr) return E_POINTER;
    LayerScope inside;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    DWORD total = 0;
    // Calls the sample's own GetTotalLength while holding lock_, which the recursive mutex allows.
    GetTotalLength(&total);
    BYTE* to = nullptr;
    DWORD max_length = 0;
    if (const HRESULT hr = buffer->Lock(&to, &max_length, nullptr); FAILED(hr)) return hr;
    // The target's maximum length must hold every byte. If it cannot, nothing is copied and the
    // target's current length is left as it was.
    if (max_length < total) {
        buffer->Unlock();
        return MF_E_BUFFERTOOSMALL;
    }
    for (const auto& b : buffers_) {
        BYTE* from = nullptr;
        DWORD length = 0;
        if (SUCCEEDED(b->Lock(&from, nullptr, &length))) {
            if (length) std::memcpy(to, from, length);
            to += length;
            b->Unlock();
        }
    }
    buffer->Unlock();
    // The sample's buffers stay as they are; only the target's current length changes, to the
    // total.
    return buffer->SetCurrentLength(total);
}

}  // namespace corvantine_platform
