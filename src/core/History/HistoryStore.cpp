// Opening the history database and the store's public life cycle.

#include <filesystem>
#include <system_error>

#include "History/HistoryImpl.hpp"
#include "platform/System.hpp"
#include "velko/Paths.hpp"

namespace velko {
namespace {

constexpr const char* schemaStatements[] = {
    "PRAGMA journal_mode=WAL;",
    // Statements split over lines are parenthesised so each stays one element.
    ("CREATE TABLE IF NOT EXISTS system (ts INTEGER PRIMARY KEY, cpu REAL, memory REAL, gpu REAL, "
     "power REAL, disk_r REAL, disk_w REAL, net_in REAL, net_out REAL, temp REAL, fan REAL, "
     "ane REAL, battery REAL, pressure REAL, swap REAL, charging REAL);"),
    ("CREATE TABLE IF NOT EXISTS apps (hour INTEGER, app TEXT, cpu REAL, mem REAL, energy REAL, "
     "disk_w REAL, disk_r REAL, net_in REAL, net_out REAL,\nPRIMARY KEY(hour, app));"),
    "CREATE INDEX IF NOT EXISTS apps_app ON apps(app);",
};

}  // namespace

HistoryStore::Impl::Impl(const std::string& path, bool readOnly, int retention, Instant now)
    : db(sqlite::Database::open(path, readOnly)), retentionDays(retention), minuteStart(now) {
    if (readOnly || !db) return;
    bool haveSystem = true;
    for (const char* sql : schemaStatements) {
        const bool done = db.exec(sql);
        if (sql == schemaStatements[1]) haveSystem = done;
    }
    // A store that can keep nothing (a file it may only read, or one that is not a
    // database) is not open: otherwise recording would go on and lose every sample.
    if (!haveSystem || db.isReadOnly()) db = sqlite::Database();
}

HistoryStore::HistoryStore(const std::string& path, bool readOnly, int retentionDays)
    : impl_(
          std::make_unique<Impl>(path, readOnly, retentionDays, platform::system().clock->now())) {}

HistoryStore::~HistoryStore() = default;

std::string HistoryStore::directory() {
    std::string dir = paths::userDataDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows later as an inert store
    return dir;
}

std::string HistoryStore::defaultPath() { return directory() + "/history.sqlite"; }

bool HistoryStore::isOpen() const {
    bool open = false;
    impl_->queue.sync([&] { open = static_cast<bool>(impl_->db); });
    return open;
}

void HistoryStore::flush() {
    const Instant now = platform::system().clock->now();
    impl_->queue.sync([&] { impl_->flushLocked(now); });
}

int HistoryStore::retentionDays() const { return impl_->retentionDays.load(); }
void HistoryStore::setRetentionDays(int days) { impl_->retentionDays.store(days); }

}  // namespace velko
