#include "History/Sqlite.hpp"

namespace velko::sqlite {

void Statement::bind(int position, const Value& value) {
    if (!stmt_) return;
    sqlite3_stmt* s = stmt_.get();
    if (const auto* i = std::get_if<int64_t>(&value)) {
        sqlite3_bind_int64(s, position, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        sqlite3_bind_double(s, position, *d);
    } else if (const auto* t = std::get_if<std::string_view>(&value)) {
        // SQLITE_TRANSIENT: the database keeps its own copy of the text.
        sqlite3_bind_text64(s, position, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        sqlite3_bind_null(s, position);
    }
}

void Statement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

void Statement::bindAll(std::initializer_list<Value> values) {
    reset();
    int position = 1;
    for (const auto& v : values) bind(position++, v);
}

bool Statement::step() {
    if (!stmt_) return false;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE && error_) *error_ = sqlite3_errmsg(sqlite3_db_handle(stmt_.get()));
    return false;
}

void Statement::run() {
    while (step()) {
    }
}

int64_t Statement::integer(int column) const {
    return stmt_ ? sqlite3_column_int64(stmt_.get(), column) : 0;
}

double Statement::real(int column) const {
    return stmt_ ? sqlite3_column_double(stmt_.get(), column) : 0.0;
}

bool Statement::isNull(int column) const {
    return !stmt_ || sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int column) const {
    if (isNull(column)) return std::nullopt;
    const auto* p = sqlite3_column_text(stmt_.get(), column);
    int n = sqlite3_column_bytes(stmt_.get(), column);
    if (!p) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Database Database::open(const std::string& path, bool readOnly) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    flags |= readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db;
    db.db_.reset(raw);  // closed on every path, also when opening failed
    if (rc != SQLITE_OK) db.db_.reset();
    return db;
}

bool Database::isReadOnly() const { return !db_ || sqlite3_db_readonly(db_.get(), "main") != 0; }

bool Database::exec(const char* sql) {
    if (!db_) return false;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *error_ = sqlite3_errmsg(db_.get());
    return false;
}

Statement Database::prepare(std::string_view sql) {
    if (!db_) return Statement();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        *error_ = sqlite3_errmsg(db_.get());
        sqlite3_finalize(stmt);
        return Statement();
    }
    return Statement(stmt, error_);
}

std::optional<std::string> Database::error() const {
    if (!error_ || error_->empty()) return std::nullopt;
    return *error_;
}

void Database::clearError() {
    if (error_) error_->clear();
}

}  // namespace velko::sqlite
