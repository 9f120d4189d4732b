// Record lists and service instances handed to callers, each kept by the layer
// until the caller frees it: DnsFree and DnsServiceFreeInstance of anything the
// layer did not hand out ends the process, as a heap corruption would on Windows.

#include <windns.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "calls.h"
#include "dns_sd/network.h"

namespace corvantine_platform::dns_sd {

namespace {

struct FreeWithCalloc {
    void operator()(DNS_RECORDW* p) const { std::free(p); }
};

struct RecordList {
    std::vector<std::unique_ptr<DNS_RECORDW, FreeWithCalloc>> records;
    std::vector<std::unique_ptr<std::wstring>> texts;

    PWSTR keep(std::wstring text) {
        texts.push_back(std::make_unique<std::wstring>(std::move(text)));
        return texts.back()->data();
    }
    DNS_RECORDW& add(WORD type, const std::wstring& name, DWORD ttl, std::size_t extra = 0) {
        // TXT data holds its strings inline, one PWSTR past the record's own.
        const std::size_t bytes = sizeof(DNS_RECORDW) + extra * sizeof(PWSTR);
        auto* memory = static_cast<DNS_RECORDW*>(std::calloc(1, bytes));
        records.emplace_back(memory);
        DNS_RECORDW& record = *memory;
        record.pName = keep(name);
        record.wType = type;
        record.dwTtl = ttl;
        record.Flags.S.Section = 1;  // answer
        if (records.size() > 1) records[records.size() - 2]->pNext = &record;
        return record;
    }
};

struct Instance {
    DNS_SERVICE_INSTANCE instance{};
    std::wstring name, host;
    IP4_ADDRESS ip4 = 0;
    IP6_ADDRESS ip6{};
    std::vector<std::wstring> keys, values;
    std::vector<PWSTR> key_pointers, value_pointers;
};

struct Handed {
    std::mutex lock;
    std::unordered_map<void*, std::unique_ptr<RecordList>> lists;
    std::unordered_map<void*, std::unique_ptr<Instance>> instances;
};

Handed& handed() {
    static Handed* h = new Handed;
    return *h;
}

[[noreturn]] void bad_free(const char* call, const void* p) {
    std::fprintf(stderr, "%s: %p was not handed out, or was freed already\n", call, p);
    std::abort();
}

DNS_RECORDW* hand_out(std::unique_ptr<RecordList> list) {
    DNS_RECORDW* head = list->records.front().get();
    std::lock_guard<std::mutex> hold(handed().lock);
    handed().lists.emplace(head, std::move(list));
    return head;
}

IP4_ADDRESS ip4_of(const std::array<std::uint8_t, 4>& octets) {
    IP4_ADDRESS address;
    std::memcpy(&address, octets.data(), 4);
    return address;
}

}  // namespace

PDNS_RECORD make_announcement_records(const Service& service, std::wstring_view type_name) {
    auto list = std::make_unique<RecordList>();
    DNS_RECORDW& ptr = list->add(DNS_TYPE_PTR, std::wstring(type_name), service.ttl);
    ptr.Data.PTR.pNameHost = list->keep(service.instance);
    ptr.wDataLength = sizeof(DNS_PTR_DATAW);
    DNS_RECORDW& srv = list->add(DNS_TYPE_SRV, service.instance, 120);
    srv.Data.SRV.pNameTarget = list->keep(service.host);
    srv.Data.SRV.wPort = service.port;
    srv.wDataLength = sizeof(DNS_SRV_DATAW);
    const std::size_t strings = service.txt.size();
    DNS_RECORDW& txt = list->add(DNS_TYPE_TEXT, service.instance, 4500, strings);
    txt.Data.TXT.dwStringCount = static_cast<DWORD>(strings);
    for (std::size_t i = 0; i < strings; ++i) {
        txt.Data.TXT.pStringArray[i] = list->keep(service.txt[i].first + L"=" + service.txt[i].second);
    }
    if (service.ipv4) {
        DNS_RECORDW& a = list->add(DNS_TYPE_A, service.host, 120);
        a.Data.A.IpAddress = ip4_of(*service.ipv4);
        a.wDataLength = sizeof(DNS_A_DATA);
    }
    return hand_out(std::move(list));
}

PDNS_RECORD make_goodbye_record(const Service& service, std::wstring_view type_name) {
    auto list = std::make_unique<RecordList>();
    DNS_RECORDW& ptr = list->add(DNS_TYPE_PTR, std::wstring(type_name), 0);
    ptr.Data.PTR.pNameHost = list->keep(service.instance);
    return hand_out(std::move(list));
}

PDNS_SERVICE_INSTANCE make_instance(const std::wstring& name, const std::wstring& host,
                                    const std::optional<std::array<std::uint8_t, 4>>& ipv4,
                                    const IP6_ADDRESS* ipv6, WORD port, WORD priority, WORD weight,
                                    const std::vector<std::pair<std::wstring, std::wstring>>& txt) {
    auto made = std::make_unique<Instance>();
    Instance& m = *made;
    m.name = name;
    m.host = host;
    m.instance.pszInstanceName = m.name.data();
    m.instance.pszHostName = m.host.data();
    if (ipv4) {
        m.ip4 = ip4_of(*ipv4);
        m.instance.ip4Address = &m.ip4;
    }
    if (ipv6) {
        m.ip6 = *ipv6;
        m.instance.ip6Address = &m.ip6;
    }
    m.instance.wPort = port;
    m.instance.wPriority = priority;
    m.instance.wWeight = weight;
    for (const auto& [key, value] : txt) {
        m.keys.push_back(key);
        m.values.push_back(value);
    }
    for (std::size_t i = 0; i < txt.size(); ++i) {
        m.key_pointers.push_back(m.keys[i].data());
        m.value_pointers.push_back(m.values[i].data());
    }
    m.instance.dwPropertyCount = static_cast<DWORD>(txt.size());
    m.instance.keys = txt.empty() ? nullptr : m.key_pointers.data();
    m.instance.values = txt.empty() ? nullptr : m.value_pointers.data();
    PDNS_SERVICE_INSTANCE out = &m.instance;
    std::lock_guard<std::mutex> hold(handed().lock);
    handed().instances.emplace(out, std::move(made));
    return out;
}

int instance_count() {
    std::lock_guard<std::mutex> hold(handed().lock);
    return static_cast<int>(handed().instances.size());
}

int live_record_lists() {
    std::lock_guard<std::mutex> hold(handed().lock);
    return static_cast<int>(handed().lists.size());
}

int live_instances() { return instance_count(); }

}  // namespace corvantine_platform::dns_sd

void WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType) {
    using namespace corvantine_platform::dns_sd;
    if (corvantine_platform::enter_call("DnsFree")) return;
    if (pData == nullptr) return;
    if (FreeType != DnsFreeRecordList) bad_free("DnsFree", pData);
    std::unique_ptr<RecordList> list;
    {
        std::lock_guard<std::mutex> hold(handed().lock);
        auto found = handed().lists.find(pData);
        if (found == handed().lists.end()) bad_free("DnsFree", pData);
        list = std::move(found->second);
        handed().lists.erase(found);
    }
}

PDNS_SERVICE_INSTANCE WINAPI DnsServiceConstructInstance(PCWSTR pServiceName, PCWSTR pHostName, PIP4_ADDRESS pIp4,
                                                         PIP6_ADDRESS pIp6, WORD wPort, WORD wPriority,
                                                         WORD wWeight, DWORD dwPropertiesCount, PCWSTR* keys,
                                                         PCWSTR* values) {
    using namespace corvantine_platform::dns_sd;
    if (corvantine_platform::enter_call("DnsServiceConstructInstance")) return nullptr;
    if (pServiceName == nullptr || pHostName == nullptr ||
        (dwPropertiesCount > 0 && (keys == nullptr || values == nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    if (pIp4 != nullptr) {
        std::array<std::uint8_t, 4> octets;
        std::memcpy(octets.data(), pIp4, 4);
        ipv4 = octets;
    }
    std::vector<std::pair<std::wstring, std::wstring>> txt;
    for (DWORD i = 0; i < dwPropertiesCount; ++i) {
        if (keys[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        txt.emplace_back(keys[i], values[i] ? values[i] : L"");
    }
    return make_instance(pServiceName, pHostName, ipv4, pIp6, wPort, wPriority, wWeight, txt);
}

PDNS_SERVICE_INSTANCE WINAPI DnsServiceCopyInstance(PDNS_SERVICE_INSTANCE pOrig) {
    using namespace corvantine_platform::dns_sd;
    if (corvantine_platform::enter_call("DnsServiceCopyInstance") || pOrig == nullptr) return nullptr;
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    if (pOrig->ip4Address != nullptr) {
        std::array<std::uint8_t, 4> octets;
        std::memcpy(octets.data(), pOrig->ip4Address, 4);
        ipv4 = octets;
    }
    std::vector<std::pair<std::wstring, std::wstring>> txt;
    for (DWORD i = 0; i < pOrig->dwPropertyCount; ++i) {
        txt.emplace_back(pOrig->keys[i], pOrig->values[i] ? pOrig->values[i] : L"");
    }
    return make_instance(pOrig->pszInstanceName ? pOrig->pszInstanceName : L"",
                         pOrig->pszHostName ? pOrig->pszHostName : L"", ipv4, pOrig->ip6Address, pOrig->wPort,
                         pOrig->wPriority, pOrig->wWeight, txt);
}

void WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance) {
    using namespace corvantine_platform::dns_sd;
    if (corvantine_platform::enter_call("DnsServiceFreeInstance")) return;
    if (pInstance == nullptr) return;
    std::unique_ptr<Instance> gone;
    std::lock_guard<std::mutex> hold(handed().lock);
    auto found = handed().instances.find(pInstance);
    if (found == handed().instances.end()) bad_free("DnsServiceFreeInstance", pInstance);
    gone = std::move(found->second);
    handed().instances.erase(found);
}
