#pragma once

// A transport that serves a card from memory, for the tests of the card's
// object without a station. Each attempt follows its step of a script:
// fail before or after some files, stall until the stop, or copy every file.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_engine/transfer.hpp"

namespace tavrel::test {

class MemoryTransport final : public Transport {
public:
    struct Step {
        // Files copied before the attempt ends (all of them when unset).
        std::optional<std::size_t> files;
        // Thrown once those files are copied.
        std::optional<TransferError> error;
        // Waits for the stop once those files are copied.
        bool stall = false;
        // Runs once those files are copied.
        std::function<void()> after_files;
        // Bytes the attempt says it placed besides its files, as a transport
        // whose child counts them does.
        std::int64_t placed_bytes = 0;
        // The file after those files is begun, and the attempt ends after
        // this many of its bytes arrived.
        std::optional<std::size_t> cut_after_bytes;
    };

    // `content` holds each remote path's bytes.
    explicit MemoryTransport(std::map<std::string, std::string> content,
                             std::vector<Step> script = {}, std::string name = "SFTP")
        : _content(std::move(content)), _script(std::move(script)), _name(std::move(name)) {}

    std::string_view name() const override { return _name; }

    void run_attempt(std::span<const RemoteFileRecord* const> files, LocalWriter& writer,
                     ProgressSink& sink, std::stop_token stop) override {
        const Step step = _attempts < _script.size() ? _script[_attempts] : Step{};
        ++_attempts;
        sink.attempt_started();
        const std::size_t count = step.files ? std::min(*step.files, files.size()) : files.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (stop.stop_requested()) return;
            _copy(*files[i], writer, sink);
        }
        if (step.cut_after_bytes && count < files.size()) {
            _copy(*files[count], writer, sink, step.cut_after_bytes);
        }
        sink.bytes_placed(step.placed_bytes);
        if (step.after_files) step.after_files();
        if (step.stall) {
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            stopped.wait(lock, stop, [] { return false; });
            return;
        }
        if (step.error) throw *step.error;
    }

    TransferError failure_of(const std::exception& error) const override {
        if (const auto* named = dynamic_cast<const TransferError*>(&error)) return *named;
        return TransferError(transfer_error_kind(error), error.what(),
                             _name + " error: " + error.what());
    }

    std::size_t attempts() const { return _attempts; }
    // The bytes each attempt read of the card, in order; shared, so that it
    // outlives the transport, which the card drops when it is done.
    std::shared_ptr<std::vector<std::int64_t>> served() const { return _served; }

private:
    // Serves the file from where the writer's copy of it stands; with `cut`,
    // ends the attempt after that many bytes of it, as a dropped connection.
    void _copy(const RemoteFileRecord& record, LocalWriter& writer, ProgressSink& sink,
               std::optional<std::size_t> cut = std::nullopt) {
        if (_served->size() < _attempts) _served->resize(_attempts, 0);
        copy_file_in_turn(record, writer, sink, [&](FileSink& out) {
            const std::string& bytes = _content.at(record.path);
            std::string_view rest = std::string_view(bytes).substr(
                std::min(bytes.size(), static_cast<std::size_t>(out.bytes_written())));
            if (cut) rest = rest.substr(0, std::min(rest.size(), *cut));
            out.write(rest);
            _served->back() += static_cast<std::int64_t>(rest.size());
            if (cut) throw TransferError(TransferError::Kind::StationGone, "Connection lost");
            sink.file_progress(out.expected_size())(out.bytes_written());
            return std::optional<std::int64_t>(static_cast<std::int64_t>(bytes.size()));
        });
    }

    std::shared_ptr<std::vector<std::int64_t>> _served =
        std::make_shared<std::vector<std::int64_t>>();
    std::map<std::string, std::string> _content;
    std::vector<Step> _script;
    std::string _name;
    std::size_t _attempts = 0;
};

}  // namespace tavrel::test
