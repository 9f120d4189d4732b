#pragma once
// An owned COM interface pointer: one reference, released when dropped.

#include <unknwn.h>

#include <utility>

namespace corvantine {

template <class T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller owns.
    explicit ComRef(T* owned) : p_(owned) {}
    ComRef(const ComRef& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For a call that hands out a new reference; drops the one held.
    T** put() {
        reset();
        return &p_;
    }

    // The object's interface U, or null when it does not offer it.
    template <class U>
    ComRef<U> query(HRESULT* result = nullptr) const {
        ComRef<U> out;
        const HRESULT hr = p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out.put()));
        if (result) *result = hr;
        if (FAILED(hr)) out.reset();
        return out;
    }

private:
    T* p_ = nullptr;
};

}  // namespace corvantine
