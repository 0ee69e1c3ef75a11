// JSON over HTTPS with libcurl, for the providers' usage services.

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "Agents/AgentsInternal.hpp"

namespace velko::agents {
namespace {

constexpr size_t maxBody = size_t{4} << 20;  // usage replies are a few hundred bytes

// libcurl and the TLS stack under it are loaded on the first request, so that the
// commands that never ask a provider do not pay for loading them at start-up.
struct CurlLibrary {
    CURLcode (*globalInit)(long);
    CURLU* (*urlNew)();
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*urlCleanup)(CURLU*);
    void (*free)(void*);
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFree)(curl_slist*);
};

template <typename F>
bool bind(void* handle, const char* name, F& out) {
    void* sym = ::dlsym(handle, name);
    if (!sym) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

// The loaded library, or nullptr when it is not installed or lacks a function.
const CurlLibrary* curlLibrary() {
    static const CurlLibrary* lib = []() -> const CurlLibrary* {
        void* h = nullptr;
        for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4"})
            if ((h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        if (!h) return nullptr;
        auto* l = new CurlLibrary{};
        const bool ok = bind(h, "curl_global_init", l->globalInit) &&
                        bind(h, "curl_url", l->urlNew) && bind(h, "curl_url_set", l->urlSet) &&
                        bind(h, "curl_url_get", l->urlGet) &&
                        bind(h, "curl_url_cleanup", l->urlCleanup) &&
                        bind(h, "curl_free", l->free) && bind(h, "curl_easy_init", l->easyInit) &&
                        bind(h, "curl_easy_cleanup", l->easyCleanup) &&
                        bind(h, "curl_easy_setopt", l->easySetopt) &&
                        bind(h, "curl_easy_perform", l->easyPerform) &&
                        bind(h, "curl_easy_getinfo", l->easyGetinfo) &&
                        bind(h, "curl_slist_append", l->slistAppend) &&
                        bind(h, "curl_slist_free_all", l->slistFree);
        if (!ok) {
            delete l;
            return nullptr;
        }
        l->globalInit(CURL_GLOBAL_DEFAULT);
        return l;
    }();
    return lib;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curlLibrary()->easyCleanup(c); }
    void operator()(CURLU* u) const { curlLibrary()->urlCleanup(u); }
    void operator()(curl_slist* l) const { curlLibrary()->slistFree(l); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// A text curl allocated, freed on scope exit.
struct CurlText {
    char* text = nullptr;
    ~CurlText() {
        if (text) curlLibrary()->free(text);
    }
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    const size_t n = size * count;
    if (body->size() + n > maxBody) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

std::optional<nlohmann::json> fetchJsonObject(const std::string& url, const Headers& headers,
                                              double timeoutSeconds, bool allowLoopbackHttp) {
    const CurlLibrary* lib = curlLibrary();
    if (!lib) return std::nullopt;
    CurlPtr<CURLU> parsed{lib->urlNew()};
    if (!parsed || lib->urlSet(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    CurlText scheme, host;
    if (lib->urlGet(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        lib->urlGet(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
        return std::nullopt;
    const std::string schemeText = scheme.text;
    // A bearer token never travels in the clear, except to this machine's loopback.
    const bool plainLoopback =
        schemeText == "http" && allowLoopbackHttp && isLoopbackHost(host.text);
    if (schemeText != "https" && !plainLoopback) return std::nullopt;

    CurlPtr<CURL> curl{lib->easyInit()};
    if (!curl) return std::nullopt;
    CurlPtr<curl_slist> list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = lib->slistAppend(list.get(), line.c_str());
        if (!next) return std::nullopt;
        list.release();
        list.reset(next);
    }
    std::string body;
    CURL* c = curl.get();
    lib->easySetopt(c, CURLOPT_CURLU, parsed.get());
    lib->easySetopt(c, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https");
    lib->easySetopt(c, CURLOPT_HTTPGET, 1L);
    lib->easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib->easySetopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easySetopt(c, CURLOPT_TIMEOUT_MS,
                    static_cast<long>(timeoutSeconds > 0 ? timeoutSeconds * 1000 : 15000));
    lib->easySetopt(c, CURLOPT_HTTPHEADER, list.get());
    lib->easySetopt(c, CURLOPT_ACCEPT_ENCODING, "");
    lib->easySetopt(c, CURLOPT_WRITEFUNCTION, collect);
    lib->easySetopt(c, CURLOPT_WRITEDATA, &body);
    if (lib->easyPerform(c) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (lib->easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return std::nullopt;
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace velko::agents
