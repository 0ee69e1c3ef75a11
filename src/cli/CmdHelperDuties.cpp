// velko helper charge | charge-set | fan | fan-auto | usage: the helper's fan and
// charge duties and the process counters it reads, over the helper client.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Checks.hpp"
#include "Command.hpp"
#include "HardwareText.hpp"
#include "HelperRequests.hpp"
#include "velko/HelperClient.hpp"
#include "velko/IPC.hpp"

namespace velko::cli {
namespace {

// Why a call got no usable answer: the helper is absent, or it refused us.
[[noreturn]] void failWithReason(const std::string& socket, const std::string& otherwise) {
    // The ping goes out only after another call has come back without an answer, so its reply
    // shows how the helper stands at that later moment. The reply and the caller's own text both
    // go to helperFailure, which makes the message. Since this line throws, callers can go on as
    // if the earlier answer had been there.
    throw Failure(helperFailure(IPC::request(socket, {{"cmd", "ping"}}, 1), otherwise));
}

// Called first by the commands that change something (charge-set, fan and fan-auto), so a problem
// ends them before any request is sent. The commands that only read, charge and usage, do without
// it. The environment lookup is passed in as a function.
void refuseLoadedLibraries() {
    if (const auto problem = loadedLibrariesProblem([](const char* v) { return std::getenv(v); }))
        throw Failure(*problem);
}

std::pair<ChargeConfig, ChargeState> chargeOrFail(const std::string& socket) {
    auto charge = HelperClient::charge(socket);
    // failWithReason does not return, so the dereference below is reached only with a value
    // present.
    if (!charge) failWithReason(socket, "The helper did not report its charge settings");
    return *charge;
}

// Both charge and charge-set end here, so they print the same form. The JSON is one object with
// the keys config and state; the text comes whole from chargeReport, with no newline added.
void printCharge(const std::pair<ChargeConfig, ChargeState>& charge, bool asJson) {
    const auto& [config, state] = charge;
    if (asJson) {
        printJson({{"config", config}, {"state", state}});
        return;
    }
    std::cout << chargeReport(config, state);
}

// A charge-set's socket and the settings it was given; the others keep the helper's values.
struct ChargeFlags {
    std::string socket = IPC::helperSocket;
    // Each option's field is an optional, which keeps "not given" apart from a given false:
    // --enabled false stores false, while leaving the option out stores nothing.
    ChargeChanges changes;
};

// An option that sets its field of the changes only when it is given.
template <typename T>
void addChange(CLI::App* sub, const std::string& name, std::optional<T>& field,
               const std::string& description) {
    // The inner function runs during parsing, after addChange has returned, and writes through the
    // reference. The field must therefore belong to an object that still exists then; for
    // charge-set that is the ChargeFlags held by its callback.
    sub->add_option_function<T>(
        name, [&field](const T& value) { field = value; }, description);
}

struct FanArgs {
    std::string socket = IPC::helperSocket;
    int index = 0;
    // Kept as text until the callback runs, where fanRequest turns it into a mode and an rpm
    // value.
    std::string speed;
};

struct UsageArgs {
    std::string socket = IPC::helperSocket;
    std::vector<int32_t> pids;
};

// "auto" or a speed in rpm.
const CLI::Validator speedValidator([](std::string& text) { return fanSpeedProblem(text); },
                                    "auto|RPM");

// The set-up function returns before the command line is parsed, yet the options write into their
// variables during parsing. Each command therefore keeps its values in a shared_ptr that its
// callback captures by value, which holds them alive until the callback has run.
static Registrar helperDutiesReg{
    901, [](CLI::App& root, Context& ctx) {
        // get_subcommand throws when there is no such subcommand, so "helper" must have been added
        // to the root before this set-up runs.
        auto* helper = root.get_subcommand("helper");

        // ---- charge
        auto chargeSocket = std::make_shared<std::string>(IPC::helperSocket);
        auto* charge =
            helper->add_subcommand("charge", "Show the charge-limit settings and status");
        charge->add_option("--socket", *chargeSocket, "The helper's socket")->capture_default_str();
        charge->callback(
            [&ctx, chargeSocket] { printCharge(chargeOrFail(*chargeSocket), ctx.json); });

        // ---- charge-set
        auto flags = std::make_shared<ChargeFlags>();
        auto* set = helper->add_subcommand("charge-set", "Change charge-limit settings");
        set->add_option("--socket", flags->socket, "The helper's socket")->capture_default_str();
        // A reference, not a copy: the options below must write into the object that the callback
        // later reads.
        auto& c = flags->changes;
        addChange(set, "--enabled", c.enabled, "Charge limiting on or off (true/false)");
        addChange(set, "--limit", c.limit, "Charge to hold at, per cent (50-100)");
        addChange(set, "--sailing", c.sailing,
                  "Points below the limit before charging resumes (1-20)");
        addChange(set, "--heat-protection", c.heatProtection,
                  "Pause charging while the battery is warm (true/false)");
        addChange(set, "--heat-celsius", c.heatCelsius,
                  "Battery temperature that pauses charging, °C");
        addChange(set, "--discharge", c.discharge,
                  "Run on battery down to the limit when above it (true/false)");
        addChange(set, "--top-up", c.topUp, "Charge to 100 % once (true/false)");
        addChange(set, "--magsafe-light", c.magsafeLight,
                  "Show the held state on the MagSafe light (true/false)");
        set->callback([&ctx, flags] {
            refuseLoadedLibraries();
            // setCharge takes a whole configuration, so the current one is read first and only the
            // given fields are changed. With --limit 80 alone, the limit becomes 80 and the other
            // fields go back as they were read.
            auto [config, state] = chargeOrFail(flags->socket);
            config = applyChargeChanges(config, flags->changes);
            // A returned message means failure and becomes the error text; an empty optional means
            // the change was accepted.
            if (const auto message = HelperClient::setCharge(config, flags->socket))
                throw Failure(*message);
            // What the helper stored (clamped) and what it now does.
            printCharge(chargeOrFail(flags->socket), ctx.json);
        });

        // ---- fan INDEX auto|RPM
        auto fanArgs = std::make_shared<FanArgs>();
        auto* fan =
            helper->add_subcommand("fan", "Set a fan's speed, or give it back to the system");
        fan->add_option("--socket", fanArgs->socket, "The helper's socket")->capture_default_str();
        fan->add_option("index", fanArgs->index, "Fan number, from 0")->required();
        fan->add_option("speed", fanArgs->speed, "auto, or a speed in rpm")
            ->required()
            ->check(speedValidator);
        fan->callback([&ctx, fanArgs] {
            refuseLoadedLibraries();
            // The validator has already seen this text during parsing, so a wrong speed ends the
            // command before the callback and before any request.
            const FanRequest request = fanRequest(fanArgs->speed);
            if (const auto message = HelperClient::setFan(fanArgs->index, request.mode(),
                                                          request.rpm, fanArgs->socket))
                throw Failure(*message);
            // Success has no data to report, so --json prints null rather than the sentence, and a
            // script still gets a valid document.
            if (ctx.json)
                printJson(nullptr);
            else
                std::cout << fanDoneText(fanArgs->index, request) << '\n';
        });

        // ---- fan-auto
        auto autoSocket = std::make_shared<std::string>(IPC::helperSocket);
        auto* fanAuto = helper->add_subcommand("fan-auto", "Give every fan back to the system");
        fanAuto->add_option("--socket", *autoSocket, "The helper's socket")->capture_default_str();
        fanAuto->callback([&ctx, autoSocket] {
            refuseLoadedLibraries();
            // Asked first so that an absent helper is reported through failWithReason; the message
            // from fanAuto below is passed on unchanged.
            if (!HelperClient::isRunning(*autoSocket))
                failWithReason(*autoSocket, "Helper not running");
            // A refusal (a user outside the helper's group) is a failure, not a success.
            if (const auto message = HelperClient::fanAuto(*autoSocket)) throw Failure(*message);
            if (ctx.json)
                printJson(nullptr);
            else
                std::cout << "All fans back to automatic control\n";
        });

        // ---- usage PID…
        auto usageArgs = std::make_shared<UsageArgs>();
        auto* usage =
            helper->add_subcommand("usage", "Resource counters of processes, read by the helper");
        usage->add_option("--socket", usageArgs->socket, "The helper's socket")
            ->capture_default_str();
        usage->add_option("pids", usageArgs->pids, "Process ids")->required();
        usage->callback([&ctx, usageArgs] {
            // Needs no check of loaded libraries, as it changes nothing. At least one pid is
            // present, because the option is required.
            const auto counters = HelperClient::usage(usageArgs->pids, usageArgs->socket);
            // An empty result alone does not tell a missing helper from one that had no counters
            // to give. Only the first is a failure; with a running helper the empty result is
            // printed as usual.
            if (counters.empty() && !HelperClient::isRunning(usageArgs->socket))
                failWithReason(usageArgs->socket, "Helper not running");
            if (ctx.json) return printJson(usageJson(counters));
            std::cout << usageTable(usageArgs->pids, counters);
        });
    }};

}  // namespace
}  // namespace velko::cli
