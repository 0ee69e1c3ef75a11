/*
 * Gives a test a folder that lasts as long as its object, a clock that moves only when told to,
 * and a direct view of the database. A RawDb opens an existing file and never creates one, so the
 * store has to be made first. SQL errors are reported as test failures and the helper carries on
 * with an empty result.
 */
#pragma once
// Shared by the history tests: a temporary folder, a settable clock and a raw
// SQLite connection for planting and reading rows behind the store's back.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/System.hpp"
#include "velko/Instant.hpp"

namespace velko::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velko-history-XXXXXX").string();
        // mkdtemp fills in the X's within the string's own buffer, so the pattern must be
        // writable.
        if (char* made = ::mkdtemp(pattern.data())) path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw, which matters in a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class SettableClock final : public platform::Clock {
public:
    explicit SettableClock(Instant at) : at_(at) {}
    Instant now() override { return at_; }
    // Both clocks return the same value, so set() moves them together.
    double monotonic() override { return at_; }
    void set(Instant at) { at_ = at; }

private:
    Instant at_;
};

// A second connection to the store's file.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        // SQLite usually hands back a handle even when opening fails, and it must be closed as
        // well.
        db_.reset(db);
    }

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
            sqlite3_free(err);
        }
    }

    // Every row of `sql` with its columns as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite converts the value to text, so a REAL of 15 reads "15.0". The pointer
                // lasts only until the next step, hence the copy.
                const auto* t = sqlite3_column_text(stmt, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    double number(const std::string& sql) {
        auto r = rows(sql);
        if (r.empty() || r[0].empty()) {
            ADD_FAILURE() << "no value from " << sql;
            return 0;
        }
        // The first column must hold a number, since stod throws on the text "NULL".
        return std::stod(r[0][0]);
    }

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace velko::testing
