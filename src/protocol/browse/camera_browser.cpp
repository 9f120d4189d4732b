#include "protocol/browse/camera_browser.h"

#include <windows.h>

#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>

#include "common/thread_name.h"
#include "protocol/browse/dns_callback_registry.h"
#include "protocol/browse/dns_request.h"
#include "protocol/browse/instance_name.h"
#include "protocol/browse/publication.h"

namespace corvantine::protocol {

namespace {

using Clock = std::chrono::steady_clock;

// The one message the browse thread sends about its start. Closed without a
// message when the thread ends before sending one.
struct StartBox {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Result<void, IoError>> message;
    bool closed = false;

    void send(Result<void, IoError> result) {
        std::lock_guard<std::mutex> hold(lock);
        if (!message) message = std::move(result);
        ready.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> hold(lock);
        closed = true;
        ready.notify_all();
    }
    std::optional<Result<void, IoError>> wait() {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return message.has_value() || closed; });
        return std::move(message);
    }
};

struct BrowsedInstance {
    std::optional<std::uint64_t> pending;  // the id of its resolve
    std::string name;
    std::optional<Resolution> result;  // nothing: unresolved
};

// Requests given up at stop. Windows may still write to them, so they are never freed.
void abandon(std::unique_ptr<DnsRequest> request) {
    static std::mutex lock;
    static auto* kept = new std::vector<std::unique_ptr<DnsRequest>>;
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(std::move(request));
}

class BrowseThread {
public:
    BrowseThread(std::string service_type, BrowseTiming timing, BrowseEvents::Sender sender,
                 BrowseEvents::Receiver receiver, std::shared_ptr<CameraBrowser::SharedList> list)
        : service_type_(std::move(service_type)),
          timing_(timing),
          sender_(std::move(sender)),
          receiver_(std::move(receiver)),
          list_(std::move(list)) {}

    void run(StartBox& start) {
        auto first = dns_browse_start(service_type_, sender_);
        if (!first) {
            start.send(fail(std::move(first.error())));
            return;
        }
        browse_ = std::move(*first);
        start.send(Ok{});
        refresh_at_ = Clock::now() + timing_.refresh;
        for (;;) {
            const auto deadline = browse_ ? refresh_at_ : Clock::now() + timing_.retry;
            std::optional<BrowseEvent> event = receiver_.receive_until(deadline);
            if (!event) {
                on_time_out();
                publish();
                continue;
            }
            if (std::holds_alternative<Stop>(*event)) break;
            if (handle(std::move(*event))) publish();
        }
        stop();
    }

private:
    // True when the list is to be published again.
    bool handle(BrowseEvent event) {
        if (auto* record = std::get_if<PtrRecord>(&event)) return on_record(*record);
        if (std::holds_alternative<BrowseEnded>(event)) {
            end_browse();
            for (auto& [full_name, instance] : instances_) forget_resolve(instance);
            instances_.clear();
            return true;
        }
        if (auto* resolved = std::get_if<Resolved>(&event)) {
            finish_resolve(resolved->request_id);
            for (auto& [full_name, instance] : instances_) {
                if (instance.pending != resolved->request_id) continue;
                instance.pending.reset();
                instance.result = std::move(resolved->result);
            }
            return true;
        }
        return false;
    }

    bool on_record(const PtrRecord& record) {
        if (record.lost) {
            const auto found = instances_.find(record.full_name);
            if (found != instances_.end()) {
                forget_resolve(found->second);
                instances_.erase(found);
            }
            return true;
        }
        auto name = instance_name_from_dns(record.full_name, service_type_);
        if (!name) return false;
        auto [at, added] = instances_.try_emplace(record.full_name);
        if (added) at->second.name = std::move(*name);
        if (!at->second.result && !at->second.pending) start_resolve(at->first, at->second);
        return true;
    }

    void on_time_out() {
        if (!browse_) {
            // A failure here is tried again after the next wait.
            if (auto again = dns_browse_start(service_type_, sender_)) browse_ = std::move(*again);
            return;
        }
        refresh_at_ = Clock::now() + timing_.refresh;
        for (auto& [full_name, instance] : instances_) {
            if (!instance.pending) {
                start_resolve(full_name, instance);
                continue;
            }
            // No answer within a whole period: unpublished until the answer
            // comes. The resolve stays; only an instance that went is cancelled.
            instance.result.reset();
        }
    }

    void start_resolve(const std::string& full_name, BrowsedInstance& instance) {
        // A refusal leaves the instance without a resolve until the next refresh.
        auto request = dns_resolve_start(full_name, sender_);
        if (!request) return;
        instance.pending = (*request)->id;
        pending_.emplace((*request)->id, std::move(*request));
    }

    // Asks the instance's pending resolve to cancel; its request stays until its callback.
    void forget_resolve(BrowsedInstance& instance) {
        if (!instance.pending) return;
        const auto found = pending_.find(*instance.pending);
        if (found != pending_.end()) cancel_resolve(*found->second);
        instance.pending.reset();
    }

    void finish_resolve(std::uint64_t id) {
        remove_dns_callback(id);
        pending_.erase(id);
    }

    void end_browse() {
        if (!browse_) return;
        remove_dns_callback(browse_->id);
        browse_.reset();
    }

    void publish() {
        std::vector<BrowsedCamera> candidates;
        for (const auto& [full_name, instance] : instances_) {
            if (!instance.result || !instance.result->camera_id) continue;
            candidates.push_back(BrowsedCamera{instance.name, *instance.result->camera_id, instance.result->ipv4,
                                               instance.result->port});
        }
        auto cameras = published_cameras(std::move(candidates));
        std::lock_guard<std::mutex> hold(list_->lock);
        list_->cameras.swap(cameras);
    }

    void stop() {
        {
            std::lock_guard<std::mutex> hold(list_->lock);
            list_->cameras.clear();
        }
        if (browse_) DnsServiceBrowseCancel(&browse_->cancel);
        for (auto& [id, request] : pending_) cancel_resolve(*request);
        const auto deadline = Clock::now() + timing_.stop_grace;
        while (browse_ || !pending_.empty()) {
            std::optional<BrowseEvent> event = receiver_.receive_until(deadline);
            if (!event) break;
            if (std::holds_alternative<BrowseEnded>(*event)) end_browse();
            if (auto* resolved = std::get_if<Resolved>(&*event)) finish_resolve(resolved->request_id);
        }
        instances_.clear();
        if (!browse_ && pending_.empty()) return;
        if (browse_) {
            remove_dns_callback(browse_->id);
            abandon(std::move(browse_));
        }
        for (auto& [id, request] : pending_) {
            remove_dns_callback(id);
            abandon(std::move(request));
        }
        pending_.clear();
        // Late callbacks find no id, but they run this module's code.
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&on_resolve_result), &module);
    }

    std::string service_type_;
    BrowseTiming timing_;
    BrowseEvents::Sender sender_;
    BrowseEvents::Receiver receiver_;
    std::shared_ptr<CameraBrowser::SharedList> list_;
    std::unique_ptr<DnsRequest> browse_;
    std::map<std::string, BrowsedInstance> instances_;
    std::map<std::uint64_t, std::unique_ptr<DnsRequest>> pending_;
    Clock::time_point refresh_at_;
};

}  // namespace

Result<CameraBrowser, IoError> CameraBrowser::start(std::string service_type, BrowseTiming timing) {
    auto list = std::make_shared<SharedList>();
    auto [sender, receiver] = BrowseEvents::make();
    auto start = std::make_shared<StartBox>();
    std::thread thread;
    try {
        thread = std::thread([service_type = std::move(service_type), timing, sender = sender,
                              receiver = std::move(receiver), list, start]() mutable {
            name_this_thread("camera-browse");
            BrowseThread browse(std::move(service_type), timing, std::move(sender), std::move(receiver), list);
            browse.run(*start);
            start->close();
        });
    } catch (const std::system_error& error) {
        return fail(IoError{IoErrorKind::Other, error.what()});
    }
    auto message = start->wait();
    if (!message || !*message) {
        thread.join();
        if (!message) return fail(IoError{IoErrorKind::Other, "the browse thread ended"});
        return fail(std::move(message->error()));
    }
    return CameraBrowser(std::move(sender), std::move(thread), std::move(list));
}

CameraBrowser& CameraBrowser::operator=(CameraBrowser&& other) noexcept {
    if (this != &other) {
        stop();
        events_ = std::move(other.events_);
        thread_ = std::move(other.thread_);
        list_ = std::move(other.list_);
    }
    return *this;
}

CameraBrowser::~CameraBrowser() { stop(); }

std::vector<BrowsedCamera> CameraBrowser::cameras() const {
    if (!list_) return {};
    std::lock_guard<std::mutex> hold(list_->lock);
    return list_->cameras;
}

void CameraBrowser::stop() {
    if (!thread_.joinable()) return;
    events_.send(Stop{});
    thread_.join();
}

}  // namespace corvantine::protocol
