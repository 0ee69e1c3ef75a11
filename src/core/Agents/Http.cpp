// JSON over HTTPS with libcurl, for the providers' usage services.

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "Agents/AgentsInternal.hpp"

namespace velko::agents {
namespace {

constexpr size_t maxBody = size_t{4} << 20;  // usage replies are a few hundred bytes

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// A text curl allocated, freed on scope exit.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    globalInit();
    CurlPtr<CURLU> parsed{curl_url()};
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    CurlText scheme, host;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
        return std::nullopt;
    const std::string schemeText = scheme.text;
    // A bearer token never travels in the clear, except to this machine's loopback.
    const bool plainLoopback =
        schemeText == "http" && allowLoopbackHttp && isLoopbackHost(host.text);
    if (schemeText != "https" && !plainLoopback) return std::nullopt;

    CurlPtr<CURL> curl{curl_easy_init()};
    if (!curl) return std::nullopt;
    CurlPtr<curl_slist> list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return std::nullopt;
        list.release();
        list.reset(next);
    }
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(timeoutSeconds > 0 ? timeoutSeconds * 1000 : 15000));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return std::nullopt;
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace velko::agents
