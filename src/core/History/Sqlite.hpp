#pragma once
// A thin RAII layer over SQLite's C API: one owned connection, prepared statements
// with positional binding, and nothing that throws. Every failure is reported as a
// plain result (false, an empty handle) and the caller decides what it means.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velko::sqlite {

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// Where a connection keeps the words of its latest failure, shared with its statements.
using ErrorSlot = std::shared_ptr<std::string>;

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, ErrorSlot error) : stmt_(stmt), error_(std::move(error)) {}

    explicit operator bool() const { return stmt_ != nullptr; }

    // Binds `values` to the parameters from position 1; clears earlier bindings and
    // rewinds the statement first so it can be run again.
    void bindAll(std::initializer_list<Value> values);
    void bind(int position, const Value& value);
    void reset();

    // Steps once: true when a row is available. A step that fails (a damaged file, a
    // file that went away) also gives false and leaves SQLite's words in the
    // connection's error.
    bool step();
    // Steps until the statement stops yielding rows.
    void run();

    int64_t integer(int column) const;
    double real(int column) const;
    bool isNull(int column) const;
    // The column as UTF-8 text; absent when it is NULL.
    std::optional<std::string> text(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
    ErrorSlot error_;
};

class Database {
public:
    Database() = default;

    // Opens the database at `path` in the serialized threading mode, for reading
    // only or for reading and writing (created when missing). An empty handle when
    // that fails.
    static Database open(const std::string& path, bool readOnly);

    explicit operator bool() const { return db_ != nullptr; }
    // True when SQLite could only open the file for reading (it does so quietly when
    // the file may not be written), or when there is no database.
    bool isReadOnly() const;

    // Runs SQL text without parameters; false when it failed.
    bool exec(const char* sql);
    // Prepares one statement; an empty statement when it does not prepare.
    Statement prepare(std::string_view sql);

    // SQLite's words for the latest failed exec, prepare or step since `clearError`;
    // none when everything since then went well.
    std::optional<std::string> error() const;
    void clearError();

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Close> db_;
    ErrorSlot error_ = std::make_shared<std::string>();
};

}  // namespace velko::sqlite
