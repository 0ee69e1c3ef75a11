// velko log: append a line to the hook log, or show its last lines.

#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Command.hpp"
#include "velko/HookLog.hpp"

namespace velko::cli {
namespace {

// Appends one line to a log file or prints its last lines. Both subcommands share one LogOptions,
// kept alive by their callbacks, and exactly one of them must be given. Each finds its file
// through logFile, so --file means the same for writing and reading.
struct LogOptions {
    std::vector<std::string> words;
    int lines = 20;
    std::string file;
};

// An empty name counts as not given, so --file "" also leads to the default path.
std::string logFile(const LogOptions& o) { return o.file.empty() ? HookLog::path() : o.file; }

static Registrar logReg{
    1300,
    [](CLI::App& root, Context& ctx) {
        auto options = std::make_shared<LogOptions>();
        auto* log = root.add_subcommand("log", "Write to or read the hook log");
        log->require_subcommand(1);

        auto* write = log->add_subcommand("write", "Append one timestamped line");
        write
            ->add_option("message", options->words,
                         "The message (several words are joined with blanks)")
            ->required();
        write->add_option("--file", options->file, "Log file instead of " + HookLog::path());
        write->callback([&ctx, options] {
            std::string message;
            // The blank goes in only once the message has text: "build" and "done" give "build
            // done", with no blank in front.
            for (const auto& w : options->words) message += (message.empty() ? "" : " ") + w;
            const std::string file = logFile(*options);
            // Filled by HookLog::write and used only when that returns false.
            std::string why;
            if (!HookLog::write(message, file, &why))
                throw Failure("Couldn't write to the hook log at " + file + ": " + why + ".");
            if (ctx.json) printJson(nullptr);  // writing returns nothing
        });

        auto* tail = log->add_subcommand("tail", "Show the last lines, oldest first");
        // The positional N and -n below write to the same field, so either form works. Zero is
        // allowed and negative numbers are refused.
        tail->add_option("N", options->lines, "How many lines (default 20)")
            ->check(CLI::Range(0, std::numeric_limits<int>::max()));
        tail->add_option("-n,--lines", options->lines, "How many lines (default 20)")
            ->check(CLI::Range(0, std::numeric_limits<int>::max()));
        tail->add_option("--file", options->file, "Log file instead of " + HookLog::path());
        tail->callback([&ctx, options] {
            auto lines = HookLog::tail(options->lines, logFile(*options));
            if (ctx.json) {
                printJson(lines);
                return;
            }
            for (const auto& line : lines) std::cout << line << '\n';
        });
    },
    // Run from coding agents' hooks on every tool call: its words are all the message.
    {"log", "write"}};

}  // namespace
}  // namespace velko::cli
