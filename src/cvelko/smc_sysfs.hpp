#pragma once
// The machine's own fan and charge controls, presented as the SMC keys the fan
// and charge logic speak. Everything is read fresh from sysfs on every call.
//
// Fans (every hwmon fanN_input, in chip order, at most ten):
//   "FNum" ui8   number of fans
//   "Ftst" ui8   accepted and ignored; reads 1 while any fan is held manual
//   F{i}ID ch8*  the fan's name, NUL-padded to 32 bytes: the chip's name and the
//                fan's label (or "fanN")
//   F{i}Ac flt   fanN_input (a fan reading 0 has no value)
//   F{i}Mn flt   fanN_min, else 0
//   F{i}Mx flt   fanN_max, else 6000 rpm (what the duty mapping assumes)
// and for a fan its chip lets us drive (pwmN + pwmN_enable, or a writable fanN_target):
//   F{i}Md ui8   1 while pwmN_enable is 1 (manual); writing 1 records the chip's own
//                pwmN_enable and sets 1, writing 0 puts the recorded value back
//                (2, the automatic mode, when that fails or nothing was recorded)
//   F{i}Tg flt   closed-loop chips: fanN_target. pwm-only chips: the target last
//                set, written as the duty pwmN = lo + (hi - lo) * rpm / max, where
//                rpm is first clamped to [min, max] and lo/hi are pwmN_min/pwmN_max
//                (0/255 by default): a faster target never gives a smaller duty.
// Charge (batteries: power_supply entries of type Battery):
//   "CHTE" ui32  01000000 while charge_behaviour is inhibit-charge; writing it
//                non-zero selects inhibit-charge, zero goes back to auto
//   "CHIE" ui8   08 while charge_behaviour is force-discharge; 08 selects it, 00 auto
//   "CHLM" hex_  two bytes, end and start thresholds in percent; writing them
//                records the battery's own thresholds and sets new ones, writing
//                00 00 puts the recorded ones back
// A write the driver rejects is the SMC's refusal. The records of what was there
// before are kept in the state folder ("hardware.json"), replaced atomically
// before the first change, so a restarted helper still knows what to put back.

#include <functional>
#include <memory>
#include <string>

#include "smc_transport.hpp"

namespace cvelko {

using SysfsLog = std::function<void(const std::string&)>;

// True when `sysRoot` has a fan or a battery with charge controls.
bool sysfsHasControls(const std::string& sysRoot);

// The transport over `sysRoot`; `stateFolder` empty keeps the records in memory only.
std::shared_ptr<SmcTransport> openSysfsSmc(const std::string& sysRoot,
                                           const std::string& stateFolder, SysfsLog log);

}  // namespace cvelko
