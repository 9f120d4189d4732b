/*
 * Declares the object classes that the Media Foundation creation functions hand out. Media types
 * and plain attribute stores build on AttributeStore. A memory buffer owns one aligned block, and
 * a sample keeps timing fields plus a list of buffer references. Sample alone is not final, so it
 * can be extended.
 */
#pragma once
// The media objects of mfplat.dll: attribute stores, media types, memory
// buffers and samples.

#include <mfobjects.h>

#include <cstddef>
#include <vector>

#include "com/com_object.h"
#include "media_foundation/attribute_store.h"

namespace corvantine_platform {

class MediaType final : public AttributeStore<IMFMediaType, IMFMediaType> {
public:
    MediaType() : AttributeStore("IMFMediaType") {}
    HRESULT STDMETHODCALLTYPE GetMajorType(GUID* major_type) override;
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) override;
    HRESULT STDMETHODCALLTYPE IsEqual(IMFMediaType* type, DWORD* flags) override;
    HRESULT STDMETHODCALLTYPE GetRepresentation(GUID representation, LPVOID* value) override;
    HRESULT STDMETHODCALLTYPE FreeRepresentation(GUID representation, LPVOID value) override;
};

// A new media type of the items, with one reference.
MediaType* copy_type(const AttributeItems& items);

class Attributes final : public AttributeStore<IMFAttributes> {
public:
    Attributes() : AttributeStore("IMFAttributes") {}
};

// A reference-counted buffer whose capacity is fixed at construction; its block is freed in the
// destructor.
class MemoryBuffer final : public ComObject<IMFMediaBuffer, IMFMediaBuffer> {
public:
    // alignment is one less than a power of two, as MFCreateAlignedMemoryBuffer takes it.
    MemoryBuffer(DWORD max_length, DWORD alignment);
    ~MemoryBuffer() override;
    // False when the aligned allocation failed; a creator must check it before handing the buffer
    // out.
    bool allocated() const { return data_ != nullptr; }

    HRESULT STDMETHODCALLTYPE Lock(BYTE** buffer, DWORD* max_length, DWORD* current_length) override;
    HRESULT STDMETHODCALLTYPE Unlock() override;
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* current_length) override;
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD current_length) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max_length) override;

private:
    BYTE* data_;
    // The length asked for, which bounds SetCurrentLength; the allocated block may be larger after
    // rounding.
    DWORD max_length_;
    // Starts at 0, so a new buffer reads as empty until SetCurrentLength.
    DWORD current_length_ = 0;
    // Nesting depth of Lock calls, never below zero.
    int locks_ = 0;
};

class Sample : public AttributeStore<IMFSample, IMFSample> {
public:
    Sample() : AttributeStore("IMFSample") {}
    HRESULT STDMETHODCALLTYPE GetSampleFlags(DWORD* flags) override;
    HRESULT STDMETHODCALLTYPE SetSampleFlags(DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetSampleTime(LONGLONG* time) override;
    HRESULT STDMETHODCALLTYPE SetSampleTime(LONGLONG time) override;
    HRESULT STDMETHODCALLTYPE GetSampleDuration(LONGLONG* duration) override;
    HRESULT STDMETHODCALLTYPE SetSampleDuration(LONGLONG duration) override;
    HRESULT STDMETHODCALLTYPE GetBufferCount(DWORD* count) override;
    HRESULT STDMETHODCALLTYPE GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override;
    HRESULT STDMETHODCALLTYPE ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override;
    HRESULT STDMETHODCALLTYPE AddBuffer(IMFMediaBuffer* buffer) override;
    HRESULT STDMETHODCALLTYPE RemoveBufferByIndex(DWORD index) override;
    HRESULT STDMETHODCALLTYPE RemoveAllBuffers() override;
    HRESULT STDMETHODCALLTYPE GetTotalLength(DWORD* total_length) override;
    HRESULT STDMETHODCALLTYPE CopyToBuffer(IMFMediaBuffer* buffer) override;

private:
    DWORD flags_ = 0;
    // has_time_ and has_duration_ tell an unset value apart from a set zero.
    bool has_time_ = false;
    LONGLONG time_ = 0;
    bool has_duration_ = false;
    LONGLONG duration_ = 0;
    // List order is the byte order used when buffers are joined or copied.
    std::vector<Ref<IMFMediaBuffer>> buffers_;
};

}  // namespace corvantine_platform
