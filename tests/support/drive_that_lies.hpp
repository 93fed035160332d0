#pragma once

// A read-back that returns other bytes than were written for the files below
// one folder, as a failing drive does; other files are read as they are.

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "core/platform/read_back.hpp"

namespace tavrel::test {

class DriveThatLies : public platform::FileReader {
public:
    explicit DriveThatLies(std::filesystem::path folder) : _folder(std::move(folder)) {}

    bool read(const std::filesystem::path& path, platform::FileRange range,
              const platform::ChunkSink& sink, std::stop_token stop) const override {
        if (!path.string().starts_with(_folder.string() + "/"))
            return platform::uncached_file_reader().read(path, range, sink, stop);
        return platform::uncached_file_reader().read(
            path, range,
            [&](std::span<const char> piece) {
                std::string changed(piece.begin(), piece.end());
                for (char& c : changed) c = static_cast<char>(~c);
                sink(std::span<const char>(changed.data(), changed.size()));
            },
            stop);
    }

private:
    std::filesystem::path _folder;
};

}  // namespace tavrel::test
