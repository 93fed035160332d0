#include "core/http/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavrel::http {
namespace {

// libcurl's global set-up is not safe to race with other threads starting
// requests; do it exactly once, on first use, and keep it for the process.
CURLcode ensure_global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

class HeaderList {
public:
    explicit HeaderList(const Headers& headers) {
        for (const auto& [name, value] : headers) {
            append(name + ": " + value);
        }
        // libcurl asks for "100 Continue" before larger bodies and then waits
        // a second for servers that never answer it; send the body at once.
        append("Expect:");
    }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(_list); }

    curl_slist* get() const { return _list; }

private:
    void append(const std::string& line) {
        curl_slist* grown = curl_slist_append(_list, line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        _list = grown;
    }

    curl_slist* _list = nullptr;
};

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string describe(CURLcode code, const char* error_buffer) {
    if (error_buffer[0] != '\0') {
        return error_buffer;
    }
    return curl_easy_strerror(code);
}

template <typename T>
void set_option(CURL* handle, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw TransportError(curl_easy_strerror(code));
    }
}

// libcurl calls this about once a second and more often while bytes move;
// a non-zero answer ends the request.
int end_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

Client::Client(Timeouts timeouts) : _timeouts(timeouts) {}

Response Client::post(const std::string& url, std::string_view body, const Headers& headers,
                      std::stop_token stop) const {
    if (CURLcode code = ensure_global_init(); code != CURLE_OK) {
        throw TransportError(curl_easy_strerror(code));
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        throw TransportError("could not create an HTTP request handle");
    }
    CURL* curl = handle.get();
    HeaderList header_list(headers);
    Response response;
    char error_buffer[CURL_ERROR_SIZE] = {};

    set_option(curl, CURLOPT_ERRORBUFFER, error_buffer);
    set_option(curl, CURLOPT_URL, url.c_str());
    set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Several requests may run on several threads; signals would reach the
    // wrong one, so time-outs must not rely on them.
    set_option(curl, CURLOPT_NOSIGNAL, 1L);
    set_option(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_timeouts.connect.count()));
    set_option(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(_timeouts.transfer.count()));
    set_option(curl, CURLOPT_POST, 1L);
    set_option(curl, CURLOPT_POSTFIELDS, body.data());
    set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set_option(curl, CURLOPT_HTTPHEADER, header_list.get());
    set_option(curl, CURLOPT_WRITEFUNCTION, &append_to_string);
    set_option(curl, CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
    if (stop.stop_possible()) {
        set_option(curl, CURLOPT_XFERINFOFUNCTION, &end_when_stopped);
        set_option(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&stop));
        set_option(curl, CURLOPT_NOPROGRESS, 0L);
    }

    if (CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
        throw TransportError(describe(code, error_buffer));
    }
    if (CURLcode code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        code != CURLE_OK) {
        throw TransportError(curl_easy_strerror(code));
    }
    return response;
}

}  // namespace tavrel::http
