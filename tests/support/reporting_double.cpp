/*
 * Runs an HTTP server inside the test process that plays the session reporting service. Each POST
 * is recorded and logged first, then answered with the Reply chosen for its path; a normal reply
 * opens or updates a session kept as a JSON object, and GET /portal shows the sessions of one
 * token as a page. The server's threads and the test's own calls share one State, guarded by its
 * lock. Changing a reply also wakes the requests that are being stalled. The destructor releases
 * those requests before it stops the server and joins its thread.
 */
#include "reporting_double.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/html_text.hpp"
#include "core/saas_client.hpp"
#include "core/text_utils.hpp"

namespace tavrel::test {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view PATH_START = "/api/session/start";
// Upper bound for a stalled request, so that its thread comes free even when the test does not
// release it.
constexpr auto STALL_LIMIT = std::chrono::seconds(60);

// httplib files the peer's address among the request headers.
bool is_connection_info(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

bool same_name(std::string_view a, std::string_view b) {
    // The form of std::equal with both ends also compares the lengths, so a name does not match
    // its own beginning. The casts matter because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string dump(const ordered_json& value) {
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw, as a recorded
    // body may hold anything. Without indentation the result is one line, which the log relies on.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string cell(const ordered_json& value) {
    // Strings appear without their quotes, other values as JSON text, so a missing value passed in
    // as null reads "null".
    return "<td>" + html_escape(value.is_string() ? value.get<std::string>() : dump(value)) +
           "</td>";
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoded bytes are not looked at again, so "a%2Bb+c" becomes "a+b c". A "%" without two
        // hex digits after it is kept as it stands.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            // Skips the two digits; the loop itself steps over the "%".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. In "a=1&token=x%2By"
// the key "token" gives "x+y". The first match wins, a key without "=" gives an empty string, and
// an absent key gives nullopt.
std::optional<std::string> form_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (form_decode(pair.substr(0, equals)) == key) {
            return equals == std::string_view::npos ? "" : form_decode(pair.substr(equals + 1));
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return std::nullopt;
}

void answer_json(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

}  // namespace

// Gives the first header of that name in any letter case. An absent header and an empty one look
// the same to the caller.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return "";
}

// Throws when the body is not JSON; answer_normally() turns that into a 400 reply.
ordered_json RecordedRequest::json() const { return ordered_json::parse(body); }

// Lives on the heap behind _state, so the references held by the route handlers and the listener
// thread stay good until the destructor has joined that thread.
struct ReportingDouble::State {
    std::string host;
    int port = 0;
    std::filesystem::path log_file;
    httplib::Server server;
    std::thread listener;
    // Set when listening has ended, so that the destructor does not wait forever for a server that
    // stopped before it was seen running.
    std::atomic<bool> listener_done{false};

    // Guards the fields below it, and the log file against mixed lines. The host, port and log
    // path above are set before the listener starts and just read afterwards.
    mutable std::mutex lock;
    std::condition_variable stall_released;
    bool stopping = false;
    Reply default_reply = Reply::Normal;
    std::map<std::string, Reply, std::less<>> path_replies;
    std::vector<RecordedRequest> requests;
    std::vector<ordered_json> sessions;  // in the order they were opened
    long next_session = 1;

    // The caller holds the lock. Paths are matched whole, and one without a reply of its own gets
    // the default.
    Reply reply_for(const std::string& path) const {
        auto it = path_replies.find(path);
        return it == path_replies.end() ? default_reply : it->second;
    }

    // The pointer leads into the vector, so it is good while the lock is held and no session is
    // added or removed. An unknown id gives null.
    const ordered_json* find_session(const std::string& id) const {
        auto it = std::find_if(sessions.begin(), sessions.end(), [&](const ordered_json& session) {
            return session["session_id"] == id;
        });
        return it == sessions.end() ? nullptr : &*it;
    }
    ordered_json* find_session(const std::string& id) {
        // Shares the search with the const form; casting const away is allowed because this object
        // is not const here.
        return const_cast<ordered_json*>(std::as_const(*this).find_session(id));
    }

    void write_log_line(const RecordedRequest& request) const {
        if (log_file.empty()) {
            return;
        }
        ordered_json headers = ordered_json::object();
        for (const auto& [name, value] : request.headers) {
            // A header sent twice shows up once in the log, with its last value, while the
            // recorded request keeps both.
            headers[name] = value;
        }
        ordered_json line = {{"time", utc_now_iso()}, {"method", request.method},
                             {"path", request.path},  {"query", request.query},
                             {"headers", headers},    {"body", request.body}};
        // Opened and closed for each request, so a line is in the file as soon as its request has
        // been handled.
        std::ofstream out(log_file, std::ios::app | std::ios::binary);
        out << dump(line) << '\n';
    }

    RecordedRequest record(const httplib::Request& req) {
        RecordedRequest request{req.method, req.path, "", {}, req.body};
        // The query is cut from the raw target, still encoded: "/portal?token=a+b" gives
        // "token=a+b". Nothing shared is touched, so this runs without the lock.
        auto question = req.target.find('?');
        if (question != std::string::npos) {
            request.query = req.target.substr(question + 1);
        }
        for (const auto& [name, value] : req.headers) {
            if (!is_connection_info(name)) {
                request.headers.emplace_back(name, value);
            }
        }
        return request;
    }

    void handle_post(const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest request = record(req);
        std::unique_lock guard(lock);
        // Recorded before the reply is chosen, so a test also sees the requests that were stalled
        // or refused.
        requests.push_back(request);
        write_log_line(request);
        Reply reply = reply_for(request.path);
        if (reply == Reply::Stall) {
            // Waiting gives up the lock, so other requests and set_reply() go on meanwhile. The
            // condition asks for this path's reply again, because a change for another path wakes
            // this thread too. However the wait ends, the answer is 503 and no session is changed.
            stall_released.wait_for(guard, STALL_LIMIT, [&] {
                return stopping || reply_for(request.path) != Reply::Stall;
            });
            res.status = 503;
            res.set_content("stalled", "text/plain");
            return;
        }
        switch (reply) {
            case Reply::Normal:
                answer_normally(request, res);
                break;
            case Reply::NotFound:
                answer_json(res, 404, {{"error", "session not found"}});
                break;
            case Reply::ServerError:
                res.status = 500;
                res.set_content("internal server error", "text/plain");
                break;
            case Reply::Garbage:
                // This and the broken bodies below leave the status unset, which httplib sends as
                // 200, so the client has to notice the trouble from the body.
                res.set_content("<html>this is not JSON", "text/html");
                break;
            case Reply::EmptyBody:
                res.set_content("", "application/json");
                break;
            case Reply::Blanks:
                res.set_content(" \r\n\t ", "application/json");
                break;
            case Reply::JsonList:
                res.set_content(R"(["sess-1", "sess-2"])", "application/json");
                break;
            case Reply::NumericSessionId:
                res.set_content(R"({"session_id": 42})", "application/json");
                break;
            case Reply::Stall:
                // Stall has been answered before the switch, so nothing is left to do.
                break;
        }
    }

    // Caller holds the lock.
    void answer_normally(const RecordedRequest& request, httplib::Response& res) {
        ordered_json body;
        try {
            body = request.json();
        } catch (const ordered_json::exception&) {
            return answer_json(res, 400, {{"error", "body is not JSON"}});
        }
        // value() below throws on anything but an object, so lists and plain values are turned
        // away first.
        if (!body.is_object()) {
            return answer_json(res, 400, {{"error", "body is not a JSON object"}});
        }
        if (request.path == PATH_START) {
            return open_session(body, res);
        }
        // A missing id becomes an empty string, which matches no session since the ids begin with
        // "sess-". The session is looked up before the endpoint, so a bad id on an unknown path is
        // reported as an unknown session.
        const std::string id = body.value("session_id", "");
        ordered_json* session = find_session(id);
        if (session == nullptr) {
            return answer_json(res, 404, {{"error", "unknown session"}, {"session_id", id}});
        }
        if (!update_session(*session, request.path, body)) {
            return answer_json(res, 404, {{"error", "unknown endpoint"}});
        }
        answer_json(res, 200, {{"ok", true}});
    }

    void open_session(const ordered_json& body, httplib::Response& res) {
        // Indexing a const object by an absent key is undefined, hence the contains() check. Both
        // branches yield a temporary, which the reference keeps alive.
        const ordered_json& license =
            body.contains("license_id") ? body["license_id"] : ordered_json();
        if (!license.is_string() || license.get<std::string>().empty()) {
            return answer_json(res, 400, {{"error", "license_id required"}});
        }
        // The number moves on for accepted sessions alone, so a refused start leaves no gap: the
        // next good one after "sess-1" is "sess-2".
        const std::string id = fmt::format("sess-{}", next_session++);
        // Optional fields the client left out are stored as null. The two arrays must exist from
        // the start, because update_session() appends to them and portal_page() walks through
        // them.
        sessions.push_back({{"session_id", id},
                            {"license_id", license},
                            {"drive_name", body.value("drive_name", ordered_json())},
                            {"mount_time", body.value("mount_time", ordered_json())},
                            {"total_size_bytes", body.value("total_size_bytes", ordered_json())},
                            {"status", "Started"},
                            {"progress_percent", 0.0},
                            {"speed_mbs", 0.0},
                            {"active_file", ""},
                            {"events", ordered_json::array()},
                            {"files", ordered_json::array()}});
        answer_json(res, 200, {{"session_id", id}});
    }

    static bool update_session(ordered_json& session, const std::string& path,
                               const ordered_json& body) {
        // Takes over just the keys the body has, so a progress report without a speed leaves the
        // earlier speed standing.
        auto copy = [&](std::initializer_list<const char*> keys) {
            for (const char* key : keys) {
                if (body.contains(key)) {
                    session[key] = body[key];
                }
            }
        };
        // The session's present status is not checked, so a progress report that comes after
        // completion still changes it.
        if (path == "/api/session/progress") {
            copy({"status", "progress_percent", "active_file", "speed_mbs"});
        } else if (path == "/api/session/log_file") {
            // Batches add up in order of arrival; a body without entries adds nothing.
            for (const auto& entry : body.value("entries", ordered_json::array())) {
                session["files"].push_back(entry);
            }
        } else if (path == "/api/session/notify_event") {
            session["events"].push_back(body.value("event", ordered_json()));
        } else if (path == "/api/session/complete") {
            copy({"total_size_bytes", "start_time", "end_time", "eject_time", "average_speed_mbs"});
            // The endpoint decides the status here; one sent in the body is ignored.
            session["status"] = "Completed";
        } else if (path == "/api/session/fail") {
            copy({"error"});
            session["status"] = "Failed";
        } else {
            return false;
        }
        return true;
    }

    // The caller holds the lock. A session belongs to the page when its license_id equals the
    // token, and text from requests is escaped before it enters the HTML.
    std::string portal_page(const std::string& token) const {
        std::string html =
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sessions of " +
            html_escape(token) + "</title></head><body>\n<h1>Sessions of project " +
            html_escape(token) + "</h1>\n";
        int shown = 0;
        for (const auto& session : sessions) {
            if (session["license_id"] != token) {
                continue;
            }
            ++shown;
            html += "<h2>" + html_escape(session["session_id"].get<std::string>()) + ": " +
                    html_escape(session.value("drive_name", "")) + "</h2>\n<table border=\"1\">\n";
            // Keys not yet stored get no row: "end_time" comes with completion and "error" with a
            // failure.
            for (const char* key : {"status", "progress_percent", "speed_mbs", "active_file",
                                    "mount_time", "total_size_bytes", "start_time", "end_time",
                                    "eject_time", "average_speed_mbs", "error"}) {
                if (session.contains(key)) {
                    html +=
                        std::string("<tr><th>") + key + "</th>" + cell(session[key]) + "</tr>\n";
                }
            }
            html += "<tr><th>events</th>" + cell(session["events"]) + "</tr>\n</table>\n";
            html +=
                "<table border=\"1\">\n<tr><th>drive_name</th><th>source_path</th>"
                "<th>target_path</th><th>file_size</th><th>action</th></tr>\n";
            for (const auto& file : session["files"]) {
                html += "<tr>";
                for (const char* key :
                     {"drive_name", "source_path", "target_path", "file_size", "action"}) {
                    // An entry that is not an object still fills its five cells, with nulls, so
                    // the columns stay in line.
                    html +=
                        cell(file.is_object() ? file.value(key, ordered_json()) : ordered_json());
                }
                html += "</tr>\n";
            }
            html += "</table>\n";
        }
        if (shown == 0) {
            html += "<p>No sessions yet.</p>\n";
        }
        return html + "</body></html>\n";
    }
};

ReportingDouble::ReportingDouble(std::string host, int port, std::filesystem::path log_file)
    : _state(std::make_unique<State>()) {
    State& state = *_state;
    state.host = std::move(host);
    state.log_file = std::move(log_file);
    // The pattern takes any path, so posts to unknown endpoints are recorded and answered by the
    // same code.
    state.server.Post(".*", [&state](const httplib::Request& req, httplib::Response& res) {
        state.handle_post(req, res);
    });
    state.server.Get("/portal", [&state](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest request = state.record(req);
        std::lock_guard guard(state.lock);
        state.requests.push_back(request);
        state.write_log_line(request);
        // Parsed here: httplib keeps "+" in query values, browsers mean a blank.
        const auto token = form_value(request.query, "token");
        // An absent token is refused, while an empty one gets a page without sessions, as
        // open_session() accepts no empty license_id.
        if (!token) {
            res.status = 400;
            res.set_content("token required\n", "text/plain");
            return;
        }
        res.set_content(state.portal_page(*token), "text/html; charset=utf-8");
    });
    // Port 0 asks for any free port. Binding here instead of in the thread means port() is right
    // once the constructor returns, and both ways of failing end as -1 for the check below.
    state.port = port == 0 ? state.server.bind_to_any_port(state.host)
                           : (state.server.bind_to_port(state.host, port) ? port : -1);
    if (state.port <= 0) {
        throw std::runtime_error(fmt::format("cannot listen on {}:{}", state.host, port));
    }
    // Started last, so the throw above cannot leave a running thread behind in State.
    state.listener = std::thread([&state] {
        state.server.listen_after_bind();
        state.listener_done = true;
    });
}

ReportingDouble::~ReportingDouble() {
    State& state = *_state;
    {
        std::lock_guard guard(state.lock);
        // Stalled requests must end first: the server waits for its handlers when it stops, which
        // could otherwise take up to STALL_LIMIT.
        state.stopping = true;
    }
    state.stall_released.notify_all();
    // stop() only takes effect once the accept loop has started.
    while (!state.server.is_running() && !state.listener_done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.server.stop();
    state.listener.join();
}

int ReportingDouble::port() const { return _state->port; }

std::string ReportingDouble::base_url() const {
    return fmt::format("http://{}:{}", _state->host, _state->port);
}

void ReportingDouble::set_reply(Reply reply) {
    {
        std::lock_guard guard(_state->lock);
        _state->default_reply = reply;
        // Replies set for single paths are dropped, so the default has to be set before them.
        _state->path_replies.clear();
    }
    _state->stall_released.notify_all();
}

void ReportingDouble::set_reply(const std::string& path, Reply reply) {
    {
        std::lock_guard guard(_state->lock);
        // Holds until it is replaced, or cleared by the other form or by reset().
        _state->path_replies[path] = reply;
    }
    _state->stall_released.notify_all();
}

std::vector<RecordedRequest> ReportingDouble::requests() const {
    std::lock_guard guard(_state->lock);
    // Returns a copy, which the test can read while the server goes on recording.
    return _state->requests;
}

std::vector<RecordedRequest> ReportingDouble::requests(std::string_view path) const {
    std::lock_guard guard(_state->lock);
    std::vector<RecordedRequest> matching;
    std::copy_if(_state->requests.begin(), _state->requests.end(), std::back_inserter(matching),
                 [&](const RecordedRequest& request) { return request.path == path; });
    return matching;
}

std::vector<std::string> ReportingDouble::paths_except(std::string_view left_out) const {
    std::vector<std::string> paths;
    // Takes no lock of its own, because requests() does and the mutex cannot be locked twice by
    // one thread. Repeated paths are kept, in order of arrival.
    for (const auto& request : requests()) {
        if (request.path != left_out) paths.push_back(request.path);
    }
    return paths;
}

std::vector<std::size_t> ReportingDouble::file_batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& request : requests("/api/session/log_file")) {
        // Counts what was sent, not what was accepted, so a batch sent again after a refusal
        // counts twice. Batches of 100, 100 and 7 give those three numbers; a body without entries
        // gives 0.
        sizes.push_back(request.json()["entries"].size());
    }
    return sizes;
}

void ReportingDouble::reset() {
    {
        std::lock_guard guard(_state->lock);
        _state->requests.clear();
        _state->sessions.clear();
        // Numbering starts over, so an id kept from before the reset can name a new session
        // afterwards. The log file is left as it is.
        _state->next_session = 1;
        _state->default_reply = Reply::Normal;
        _state->path_replies.clear();
    }
    _state->stall_released.notify_all();
}

ordered_json ReportingDouble::session(const std::string& session_id) const {
    std::lock_guard guard(_state->lock);
    const ordered_json* found = _state->find_session(session_id);
    // Returns a copy, or a null JSON value for an unknown id.
    return found == nullptr ? ordered_json() : *found;
}

// Gives the page that GET /portal serves, but without adding a request to the record.
std::string ReportingDouble::portal_html(const std::string& token) const {
    std::lock_guard guard(_state->lock);
    return _state->portal_page(token);
}

PageReply http_get(const std::string& host, int port, const std::string& path_and_query) {
    httplib::Client client(host, port);
    client.set_url_encode(false);  // the caller sends the query already encoded
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    auto result = client.Get(path_and_query);
    // No answer at all, such as a refused connection or a timeout, gives a default PageReply
    // instead of an exception. An HTTP error like 400 counts as an answer and keeps its status and
    // body.
    if (!result) {
        return {};
    }
    return {result->status, result->get_header_value("Content-Type"), result->body};
}

}  // namespace tavrel::test
