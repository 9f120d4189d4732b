// The thread's COM error object and BSTR strings. A BSTR is its length in bytes
// in the four bytes before the text, with a terminating NUL after it.

#include <oleauto.h>

#include <corvantine_platform/error_info.h>

#include <cstdlib>
#include <cstring>

namespace {

thread_local IErrorInfo* thread_error = nullptr;

class ErrorInfo final : public IErrorInfo {
public:
    explicit ErrorInfo(std::wstring description) : description_(std::move(description)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == corvantine_platform::uuid_of<IErrorInfo>::value) {
            *object = static_cast<IErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
        if (guid == nullptr) return E_INVALIDARG;
        *guid = GUID{};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override { return text(source, L""); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override {
        return text(description, description_.c_str());
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* help_file) override { return text(help_file, L""); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* help_context) override {
        if (help_context == nullptr) return E_INVALIDARG;
        *help_context = 0;
        return S_OK;
    }

private:
    static HRESULT text(BSTR* out, const wchar_t* value) {
        if (out == nullptr) return E_INVALIDARG;
        *out = SysAllocString(value);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    std::wstring description_;
    ULONG references_ = 1;
};

}  // namespace

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) {
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(UINT) + (length + 1) * sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const UINT bytes = length * sizeof(OLECHAR);
    std::memcpy(block, &bytes, sizeof bytes);
    auto* out = reinterpret_cast<OLECHAR*>(block + sizeof(UINT));
    if (text != nullptr) std::memcpy(out, text, bytes);
    out[length] = 0;
    return out;
}

BSTR WINAPI SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

void WINAPI SysFreeString(BSTR text) {
    if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(UINT));
}

UINT WINAPI SysStringLen(BSTR text) {
    if (text == nullptr) return 0;
    UINT bytes;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(UINT), sizeof bytes);
    return bytes / sizeof(OLECHAR);
}

HRESULT WINAPI SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    if (info != nullptr) info->AddRef();
    if (thread_error != nullptr) thread_error->Release();
    thread_error = info;
    return S_OK;
}

HRESULT WINAPI GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (reserved != 0 || info == nullptr) return E_INVALIDARG;
    *info = thread_error;
    thread_error = nullptr;
    return *info != nullptr ? S_OK : S_FALSE;
}

namespace corvantine_platform {

IErrorInfo* make_error_info(const std::wstring& description) { return new ErrorInfo(description); }

}  // namespace corvantine_platform
