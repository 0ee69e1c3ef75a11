#pragma once
// The history database as the history commands read it: opened read-only, and every
// answer checked. A missing or unopenable file is a plain failure, and so is one that
// cannot be read through (not a database, truncated, its folder closed to the lock
// files): an empty answer from it would pass for "no history".

#include <memory>
#include <string>

#include "Command.hpp"
#include "velko/History.hpp"

namespace velko::cli {

class HistoryReader {
public:
    // `path` empty: the user's own database. With `json`, a failure also prints
    // {"available": false, "reason": …} on standard output before it is thrown.
    HistoryReader(const std::string& path, bool json);

    const std::string& path() const { return path_; }
    const HistoryStore* operator->() const { return store_.get(); }

    // After each query: its answer stands only when the file was read through.
    void check() const;

private:
    [[noreturn]] void fail(const std::string& reason) const;

    std::string path_;
    std::unique_ptr<HistoryStore> store_;
    bool json_;
};

}  // namespace velko::cli
