#pragma once

// A reporting server for tests and demos: a real HTTP server on the loopback
// interface that answers the session API, remembers every request exactly as
// it arrived, and can be told to misbehave in the ways real servers do.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the raw bytes as received

    // First header of that name (any case), or empty text.
    std::string header(std::string_view name) const;
    // The body parsed as JSON; throws when it is not JSON.
    nlohmann::ordered_json json() const;
};

enum class Reply {
    Normal,            // a working server: fresh ids, 404 for unknown sessions
    NotFound,          // 404 with a short JSON error
    ServerError,       // 500 with a short text
    Garbage,           // 200 with a body that is not JSON
    EmptyBody,         // 200 with nothing
    Blanks,            // 200 with only white space
    JsonList,          // 200 with a JSON list
    NumericSessionId,  // 200 with {"session_id": 42}
    Stall,             // no answer until released, stopped or a minute has passed
};

class ReportingDouble {
public:
    // Listens on host:port (port 0: any free port). With a log file, every
    // request is also appended to it as one JSON line.
    explicit ReportingDouble(std::string host = "127.0.0.1", int port = 0,
                             std::filesystem::path log_file = {});
    ~ReportingDouble();
    ReportingDouble(const ReportingDouble&) = delete;
    ReportingDouble& operator=(const ReportingDouble&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing "/"

    // The answer for every endpoint, or for one path only (overrides the
    // former). Leaving Stall releases the stalled requests.
    void set_reply(Reply reply);
    void set_reply(const std::string& path, Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // The paths of the requests received, in order, but for `left_out`.
    std::vector<std::string> paths_except(std::string_view left_out) const;
    // How many records each per-file batch carried, in order.
    std::vector<std::size_t> file_batch_sizes() const;
    // Forgets recorded requests and sessions (ids start again at "sess-1")
    // and answers normally again.
    void reset();

    // What the server knows of one session, as JSON (null when unknown).
    nlohmann::ordered_json session(const std::string& session_id) const;
    // The notification portal page for one project.
    std::string portal_html(const std::string& token) const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

struct PageReply {
    int status = 0;  // 0 when the server could not be reached
    std::string content_type;
    std::string body;
};

// A plain GET of path_and_query ("/portal?token=P1") from host:port.
PageReply http_get(const std::string& host, int port, const std::string& path_and_query);

}  // namespace tavrel::test
