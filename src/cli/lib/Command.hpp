#pragma once
// How the velko command is put together: each command lives in its own file and
// registers itself with a `Registrar`; main.cpp builds the CLI11 tree from them.

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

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

// `order` sorts the commands in --help.
struct Registrar {
    Registrar(int order, Setup setup);
};

// Asked with the command line before it is parsed; may take the run over (exec another
// program, or exit).
struct EarlyHandler {
    explicit EarlyHandler(std::function<void(int argc, char** argv)> handler);
};

// Prints a JSON document on standard output.
void printJson(const nlohmann::json& doc);

}  // namespace velko::cli
