#pragma once
// A small append-only text log with a size cap, one timestamped line per message,
// and a reader of its last lines. Nothing inside the library writes to it.
//
// Writers in this process and in others take the file's lock, so lines are not lost
// to a concurrent trim. A write that fails says so; reading never fails loudly.

#include <string>
#include <vector>

namespace velko::HookLog {

// A file larger than this before a write is first cut down to the whole entries within
// its last `trimmedSize` bytes.
inline constexpr long long trimThreshold = 200'000;
inline constexpr long long trimmedSize = 100'000;

// The default log: the user's data folder + "/hooks.log", computed once.
const std::string& path();

// Appends "yyyy-MM-dd HH:mm:ss", two blanks, the message and a line feed (local time
// of the process), creating the file and its folders when missing. A line feed or
// carriage return inside the message is written as "\n" or "\r", so each message
// stays one entry. False, with the reason in `why`, when the entry was not written.
bool write(const std::string& message, std::string* why = nullptr);
bool write(const std::string& message, const std::string& file, std::string* why = nullptr);

// Up to `count` of the last non-empty lines, oldest first; empty when the file cannot
// be read or when `count` is not positive. Each line is decoded as UTF-8 on its own,
// an invalid sequence shown as U+FFFD.
std::vector<std::string> tail(int count);
std::vector<std::string> tail(int count, const std::string& file);

}  // namespace velko::HookLog
