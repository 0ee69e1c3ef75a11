/*
 * Builds a memory snapshot from one kernel record, turning page counts into bytes. The total is
 * fetched once at construction; without page statistics a read returns just that total and
 * pressure level 1.
 */
#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {

MemoryReader::MemoryReader() {
    auto size = Sysctl::integer("hw.memsize");
    total_ = size && *size > 0 ? static_cast<uint64_t>(*size) : 0;
}

MemoryStats MemoryReader::read() {
    auto& kernel = *platform::system().kernel;
    MemoryStats s;
    s.total = total_;
    s.pressureLevel = 1;
    const auto record = kernel.memoryRecord();
    const auto& vm = record.vm;
    if (!vm) return s;
    const uint64_t P = kernel.pageSize();
    // Purgeable pages count as cached, not as app memory. The comparison keeps the unsigned
    // subtraction from wrapping.
    s.app =
        vm->purgeablePages < vm->internalPages ? (vm->internalPages - vm->purgeablePages) * P : 0;
    s.wired = vm->wiredPages * P;
    s.compressed = vm->compressorPages * P;
    s.used = s.app + s.wired + s.compressed;
    s.cached = (vm->externalPages + vm->purgeablePages) * P;
    s.free = s.used > total_ ? 0 : total_ - s.used;
    if (const auto& swap = record.swap) {
        s.swapUsed = swap->used;
        s.swapTotal = swap->total;
    }
    s.pressureLevel = record.pressureLevel.value_or(1);
    // The level says how much is still available, so 30 becomes a pressure of 70.
    if (const auto& level = record.availableLevel)
        s.pressurePercent = 100.0 - static_cast<double>(*level);
    return s;
}

}  // namespace velko
