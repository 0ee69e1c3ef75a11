/*
 * Lists, for each status record from CPU to battery, which fields take part in its keyed form and
 * under which key. StatusRow comes last and gathers the sections, next to processes, apps and
 * problems. Nothing is measured or computed here; the lists only tie names to fields.
 */
#include "velko/StatusRow.hpp"

#include "velko/RecordFields.hpp"

namespace velko {

// VELKO_KEY gives one word for both key and field, while the _AS forms take the key as a string
// beside the field: "read_bps" goes with readBps and "max" with maxRPM. A field under an _AS form
// can be renamed while its key stays as it is.
VELKO_RECORD(StatusCpu, VELKO_KEY(percent), VELKO_KEY(user), VELKO_KEY(system), VELKO_KEY(load),
             VELKO_KEY(cores), VELKO_KEY(chip))
VELKO_RECORD(StatusMemory, VELKO_KEY(used), VELKO_KEY(total), VELKO_KEY(swap), VELKO_KEY(app),
             VELKO_KEY(wired), VELKO_KEY(compressed), VELKO_KEY(pressure))
VELKO_RECORD(StatusGpu, VELKO_KEY(percent), VELKO_KEY(name), VELKO_KEY(memory),
             VELKO_OPTIONAL_KEY(devices))
VELKO_RECORD(StatusDisk, VELKO_KEY_AS("read_bps", readBps), VELKO_KEY_AS("write_bps", writeBps),
             VELKO_KEY(free), VELKO_KEY(used), VELKO_KEY(total))
VELKO_RECORD(StatusNetwork, VELKO_KEY_AS("down_bps", downBps), VELKO_KEY_AS("up_bps", upBps),
             VELKO_KEY(interface))
VELKO_RECORD(StatusHeat, VELKO_KEY_AS("cpu_c", cpuC), VELKO_KEY_AS("gpu_c", gpuC),
             VELKO_KEY_AS("hottest_c", hottestC), VELKO_KEY(hottest))
VELKO_RECORD(StatusFan, VELKO_KEY(name), VELKO_KEY(rpm), VELKO_KEY_AS("max", maxRPM),
             VELKO_KEY(manual))
VELKO_RECORD(StatusPower, VELKO_KEY_AS("cpu_w", cpuW), VELKO_KEY_AS("gpu_w", gpuW),
             VELKO_KEY_AS("ane_w", aneW), VELKO_KEY_AS("dram_w", dramW))
VELKO_RECORD(StatusBattery, VELKO_NULLABLE_KEY_AS("percent", percent), VELKO_KEY(charging),
             VELKO_KEY_AS("plugged_in", pluggedIn),
             VELKO_KEY_AS("minutes_remaining", minutesRemaining),
             VELKO_NULLABLE_KEY_AS("health", health), VELKO_KEY(cycles),
             VELKO_KEY_AS("power_w", powerW), VELKO_OPTIONAL_KEY(name),
             VELKO_OPTIONAL_KEY(batteries))
VELKO_RECORD(StatusRow, VELKO_KEY(cpu), VELKO_KEY(memory), VELKO_KEY(gpu), VELKO_KEY(disk),
             VELKO_KEY(network), VELKO_KEY(heat), VELKO_KEY(fans), VELKO_KEY(power),
             VELKO_KEY(processes), VELKO_KEY(apps), VELKO_KEY(problems),
             VELKO_OPTIONAL_KEY(battery))

}  // namespace velko
