/*
 * Opens the history store read-only and turns a failed open or read into a thrown Failure.
 */
#include "HistoryReader.hpp"

namespace velko::cli {

HistoryReader::HistoryReader(const std::string& path, bool json)
    : path_(path.empty() ? HistoryStore::defaultPath() : path),
      store_(std::make_unique<HistoryStore>(path_, /*readOnly=*/true)),
      json_(json) {
    // fail() uses path_ and json_, which the initializer list has already set by now.
    if (!store_->isOpen()) fail("Couldn't open the history database at " + path_);
}

void HistoryReader::check() const {
    if (auto error = store_->readError())
        fail("Couldn't read the history database at " + path_ + ": " + *error);
}

void HistoryReader::fail(const std::string& reason) const {
    if (json_) printJson({{"available", false}, {"reason", reason}});
    throw Failure(reason);
}

}  // namespace velko::cli
