// OBS's main-rendered callback, which libobs 29 lacks, on its main render
// callback: both run on the graphics thread once per frame under OBS's lock of
// the draw callbacks, so a removal waits for a call in flight as OBS's does.

#include <obs.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Rendered {
    void (*rendered)(void* param);
    void* param;
};

struct RenderedCallbacks {
    std::mutex lock;
    std::vector<std::unique_ptr<Rendered>> callbacks;  // in the order added
};

RenderedCallbacks& rendered_callbacks() {
    static RenderedCallbacks c;
    return c;
}

void call_rendered(void* param, uint32_t, uint32_t) {
    const auto* r = static_cast<const Rendered*>(param);
    r->rendered(r->param);
}

}  // namespace

extern "C" {

void obs_add_main_rendered_callback(void (*rendered)(void* param), void* param) {
    auto record = std::make_unique<Rendered>(Rendered{rendered, param});
    Rendered* added = record.get();
    {
        RenderedCallbacks& c = rendered_callbacks();
        std::lock_guard<std::mutex> hold(c.lock);
        c.callbacks.push_back(std::move(record));
    }
    obs_add_main_render_callback(&call_rendered, added);
}

void obs_remove_main_rendered_callback(void (*rendered)(void* param), void* param) {
    std::unique_ptr<Rendered> removed;
    {
        RenderedCallbacks& c = rendered_callbacks();
        std::lock_guard<std::mutex> hold(c.lock);
        for (auto it = c.callbacks.begin(); it != c.callbacks.end(); ++it) {
            if ((*it)->rendered == rendered && (*it)->param == param) {
                removed = std::move(*it);
                c.callbacks.erase(it);
                break;
            }
        }
    }
    // libobs's removal takes its lock, so a call in flight ends first.
    if (removed) obs_remove_main_render_callback(&call_rendered, removed.get());
}

}  // extern "C"
