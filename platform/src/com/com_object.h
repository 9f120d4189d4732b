#pragma once
// The base of every COM object of the layer: reference counting, QueryInterface
// over the interfaces it answers, and the live-object count.

#include <unknwn.h>

#include <atomic>
#include <utility>

namespace corvantine_platform {

// Adds delta to the count of live objects of the kind.
void count_object(const char* kind, int delta);

template <class Interface, class... Answered>
class ComObject : public Interface {
public:
    explicit ComObject(const char* kind) : kind_(kind) { count_object(kind_, 1); }
    virtual ~ComObject() { count_object(kind_, -1); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || ((riid == uuid_of<Answered>::value) || ...)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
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

private:
    const char* kind_;
    std::atomic<ULONG> references_{1};
};

// A COM object of Base (a ComObject) that answers further interfaces, each a base
// of its own beside Base's interface: one reference count and one QueryInterface
// for them all.
template <class Base, class... Added>
class ComObjectWith : public Base, public Added... {
public:
    using Base::Base;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && (answer<Added>(riid, object) || ...)) {
            Base::AddRef();
            return S_OK;
        }
        return Base::QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Base::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Base::Release(); }

private:
    template <class One>
    bool answer(REFIID riid, void** object) {
        if (!(riid == uuid_of<One>::value)) return false;
        *object = static_cast<One*>(this);
        return true;
    }
};

// An owned reference to a COM interface.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }
    Ref(const Ref& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }
    // Hands a new reference to an out parameter.
    T* share_out() const {
        if (p_) p_->AddRef();
        return p_;
    }
    T** put() {
        *this = Ref();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

}  // namespace corvantine_platform
