#pragma once
// How the velko command is put together: each command lives in its own file and
// registers itself with a `Registrar`; main.cpp builds the CLI11 tree from them.

#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::cli {

// Global flags, filled before any command callback runs.
struct Context {
    bool json = false;
    bool demoData = false;
};

// A user-visible failure: one line on standard error, exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Setup = std::function<void(CLI::App& root, Context& ctx)>;

// `order` sorts the commands in --help. A registrar that gives `alone` (a command's
// words, e.g. {"log", "write"}) is the only one set up when the command line's words
// begin with them: that command's words are all its own (no other command can follow),
// and no other registrar adds to it. Every other command line builds the whole tree.
struct Registrar {
    Registrar(int order, Setup setup, std::vector<std::string> alone = {});
    // A command without options of its own: `velko <name>` runs `run`.
    Registrar(int order, std::string name, std::string help,
              std::function<void(const Context& ctx)> run);
};

// Asked with the command line before it is parsed; may take the run over (exec another
// program, or exit).
struct EarlyHandler {
    explicit EarlyHandler(std::function<void(int argc, char** argv)> handler);
};

// Prints a JSON document on standard output (or `out`).
void printJson(const nlohmann::json& doc);
void printJson(std::ostream& out, const nlohmann::json& doc);

// What a listing command prints: its rows as one JSON document with `json`; else `none`
// when there are no rows; else the text `text` makes of them.
template <typename Rows, typename Text>
void showRows(std::ostream& out, bool json, const Rows& rows, std::string_view none, Text&& text) {
    if (json) {
        printJson(out, nlohmann::json(rows));
        return;
    }
    if (rows.empty()) {
        out << none;
        return;
    }
    out << text(rows);
}

template <typename Rows, typename Text>
void showRows(const Context& ctx, const Rows& rows, std::string_view none, Text&& text) {
    showRows(std::cout, ctx.json, rows, none, std::forward<Text>(text));
}

}  // namespace velko::cli
