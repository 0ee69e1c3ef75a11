// The filter query language: parsing any text, then matching a process and an app.

#include <cstdint>
#include <string_view>

#include "velko/Filter.hpp"
#include "velko/Models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velko;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)FilterQuery::tokenize(text);
    (void)FilterQuery::parseValue(text);
    const FilterQuery query(text);
    ProcessSample process;
    process.pid = 4242;
    process.name = "Safari Web Content";
    process.user = "zoë";
    process.cpu = 37.5;
    process.memory = 512ULL << 20;
    AppGroup app;
    app.name = "Safari";
    app.processes = {process};
    const PortsMap ports = {{4242, {443, 8080}}};
    (void)query.matches(process, app.name, ports);
    (void)query.matches(app, ports);
    return 0;
}
