#pragma once

// What rsync's output says: progress, the volume's total size, the lines
// worth showing the operator. Pure functions over one line of text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

// What one line of rsync's output told.
struct RsyncLineFacts {
    std::optional<double> file_percent;      // the first "<digits>%"
    std::optional<double> total_percent;     // from "to-chk=<left>/<all>", <all> > 0
    std::optional<std::int64_t> total_size;  // "total size is <digits and commas>"

    bool operator==(const RsyncLineFacts&) const = default;
};

RsyncLineFacts parse_rsync_line(std::string_view line);

// The console line for one non-empty line of rsync's output, by the first
// rule that fits: progress and trouble from the error stream, and the output
// stream's lines that are not indented (file names and the closing summary).
std::optional<std::string> rsync_console_line(const std::string& line, bool is_err);

// Splits a byte stream into lines ending at LF, CR LF or a lone CR.
class LineSplitter {
public:
    template <typename OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        for (char c : bytes) {
            if (_after_cr && c == '\n') {
                _after_cr = false;
                continue;
            }
            _after_cr = c == '\r';
            if (c == '\r' || c == '\n') {
                if (!on_line(std::exchange(_line, {}))) return;
            } else {
                _line += c;
            }
        }
    }
    std::string rest() { return std::exchange(_line, {}); }

private:
    std::string _line;
    bool _after_cr = false;
};

}  // namespace tavrel
