#pragma once
// How the velko command is put together: each command lives in its own file and
// registers itself with a `Registrar`; main.cpp builds the CLI11 tree from them.

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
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
};

// Asked with the command line before it is parsed; may take the run over (exec another
// program, or exit).
struct EarlyHandler {
    explicit EarlyHandler(std::function<void(int argc, char** argv)> handler);
};

// Prints a JSON document on standard output.
void printJson(const nlohmann::json& doc);

}  // namespace velko::cli
