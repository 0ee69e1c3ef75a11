/*
 * Answers SMC driver records from a Linux sysfs tree, mapping four-character keys onto hwmon fan
 * files and power_supply battery files. exchange decodes a record, rescans the tree into a Machine
 * whose key list tells what exists, then describes a key, reads it through valueOf or writes it
 * through a method chosen by its Kind. Before a fan mode or charge threshold is first changed, the
 * value to go back to is saved in a JSON state, on disk or in memory. A mutex serialises calls on
 * one object, and StateLock guards state updates between processes sharing a folder.
 */
#include "smc_sysfs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "FileText.hpp"
#include "smc_record.hpp"
#include "smc_value.hpp"
#include "sysfs.hpp"

namespace cvelko {
namespace {

using Json = nlohmann::json;

constexpr int kMostFans = 10;             // fan keys carry one digit
constexpr double kAssumedMaximum = 6000;  // rpm, for a fan whose chip tells no maximum
constexpr const char* kManual = "1";      // pwmN_enable: the duty in pwmN holds
constexpr const char* kAutomatic = "2";   // pwmN_enable: the chip's own control
constexpr const char* kStateFile = "hardware.json";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// sysfs marks an attribute without a store method read-only; the kernel refuses to
// open it for writing even for root.
bool writable(const std::string& path) {
    // The mode bits are tested rather than access(W_OK), which can succeed for root whatever those
    // bits say. A missing file fails stat and counts as not writable.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0;
}

// Writes `text` the way `echo text > path` does; 0 or the errno of the failure.
int writeAttribute(const std::string& path, const std::string& text) {
    // No O_CREAT: an attribute that has gone away must not come back as a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string line = text + "\n";
    ssize_t n;
    do n = ::write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    // errno is taken before close, which may overwrite it. A short count becomes EIO instead of a
    // second write, because sysfs would take the tail as a new value of its own.
    const int error = n < 0 ? errno : (static_cast<std::size_t>(n) != line.size() ? EIO : 0);
    // A failing close is reported only when the write succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && error == 0) return errno;
    return error;
}

// Zero and negative readings count as absent, and the caller decides what that means: a fan input
// of 0 makes the speed read answer kNoValue, a minimum of 0 stays 0, and a maximum of 0 becomes
// 6000.
std::optional<double> positiveNumber(const std::string& path) {
    const auto n = readIntegerAttribute(path);
    if (!n || *n <= 0) return std::nullopt;
    return static_cast<double>(*n);
}

// One fan found by a scan, held mostly as paths so that values are read only when a key asks for
// them. The label, minimum, maximum and duty-range paths are filled in without checking that the
// files exist; their readers fall back to defaults.
struct Fan {
    std::string chip;
    std::string label, fallbackName;  // the name is read only when asked for
    std::string name() const {
        const auto text = readAttribute(label);
        return text && !text->empty() ? chip + " " + *text : fallbackName;
    }
    std::string record;  // the fan's name in the state file: its folder under the sys root
    std::string input, minimum, maximum;
    std::string pwm, enable, target;  // empty when the chip has none
    std::string pwmLow, pwmHigh;
    // True when the chip takes a speed in rpm through target. Such a fan may have no mode file, so
    // code that uses enable has to test it for empty first; without a closed loop, control needs
    // both pwm and enable.
    bool closedLoop = false;
    bool controllable() const { return closedLoop || (!pwm.empty() && !enable.empty()); }
};

// A battery that has an end threshold, a charge_behaviour file or both. The start threshold is
// looked for only when an end exists, so testing end alone is enough in thresholds().
struct Battery {
    std::string record;
    std::string behaviour;
    std::set<std::string> offered;
    std::string selected;
    std::string end, start;  // threshold files, empty when absent
    bool thresholds() const { return !end.empty(); }
};

// With root "/sys", "/sys/class/hwmon/hwmon2/fan1" becomes "class/hwmon/hwmon2/fan1"; the extra 1
// drops the joining slash. Records in the state file are keyed by this form.
std::string relative(const std::string& root, const std::string& path) {
    return path.starts_with(root) ? path.substr(root.size() + 1) : path;
}

// The position in the returned list, not the N of fanN, becomes the digit in the fan's keys: if
// the first chip has only fan2 and fan3 and they are listed in that order, they answer as F0 and
// F1.
std::vector<Fan> scanFans(const std::string& root) {
    std::vector<Fan> fans;
    const std::string classFolder = root + "/class/hwmon";
    for (const auto& chipEntry : numberedEntries(classFolder, "hwmon")) {
        const std::string hwmon = classFolder + "/" + chipEntry.name;
        // Old drivers keep their attributes on the device rather than the hwmon node.
        std::string folder = hwmon;
        auto inputs = numberedEntries(folder, "fan", "_input");
        if (inputs.empty()) {
            folder = hwmon + "/device";
            inputs = numberedEntries(folder, "fan", "_input");
        }
        if (inputs.empty()) continue;
        auto chip = readAttribute(hwmon + "/name");
        if (!chip) chip = readAttribute(folder + "/name");
        // The entry name, such as "hwmon2", is the last resort for a chip with no usable name, so
        // chip has text to compare and to show.
        if (!chip || chip->empty()) chip = chipEntry.name;
        for (const auto& input : inputs) {
            // An eleventh fan would need two digits, and fourCharCode would cut "F10Ac" to "F10A",
            // the same code for several keys of that fan.
            if (fans.size() >= static_cast<std::size_t>(kMostFans)) return fans;
            const std::string n = std::to_string(input.number);
            const std::string base = folder + "/fan" + n;
            Fan fan;
            fan.chip = *chip;
            fan.label = base + "_label";
            fan.fallbackName = *chip + " fan" + n;
            fan.record = relative(root, base);
            fan.input = base + "_input";
            fan.minimum = base + "_min";
            fan.maximum = base + "_max";
            const std::string pwm = folder + "/pwm" + n;
            if (exists(pwm)) fan.pwm = pwm;
            if (exists(pwm + "_enable")) fan.enable = pwm + "_enable";
            fan.pwmLow = pwm + "_min";
            fan.pwmHigh = pwm + "_max";
            // A target that exists but is read-only does not count: the fan is then controllable
            // only through its pwm and enable files.
            if (writable(base + "_target")) {
                fan.target = base + "_target";
                fan.closedLoop = true;
            }
            fans.push_back(std::move(fan));
        }
    }
    return fans;
}

bool isBattery(const std::string& folder) {
    // A readable type file settles the matter either way; uevent is consulted only when type gives
    // nothing.
    if (const auto type = readAttribute(folder + "/type")) return *type == "Battery";
    const auto uevent = readAttribute(folder + "/uevent");
    return uevent && uevent->find("POWER_SUPPLY_TYPE=Battery") != std::string::npos;
}

// Earlier names win when several exist, and an empty result is what callers test for absence.
std::string firstExisting(const std::string& folder, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (exists(folder + "/" + name)) return folder + "/" + name;
    return {};
}

// The type is checked before get, which throws on a value that is not a string. A missing text
// matches nothing.
bool sameText(const std::optional<std::string>& a, const Json& b) {
    return a && b.is_string() && *a == b.get<std::string>();
}

// The public methods take lock_, which is not recursive, so the private ones rely on it being held
// and must not call back into them. A Machine lasts for one call; what survives between calls is
// offered_, memory_ and the state file.
class SysfsSmc final : public SmcTransport {
public:
    SysfsSmc(std::string root, std::string stateFolder, SysfsLog log)
        : root_(std::move(root)), stateFolder_(std::move(stateFolder)), log_(std::move(log)) {}

    // The return value is 0 on each path, so a refusal shows only in the result byte of the
    // output. The answer starts as a fresh record: the key and command are echoed, the other
    // request fields are not.
    int exchange(const RecordBytes& input, RecordBytes& output) override {
        const SmcRecord in = decodeRecord(input);
        SmcRecord out;
        out.key = in.key;
        out.command = in.command;
        std::lock_guard guard(lock_);
        // Scanning on every exchange lets fans and batteries come and go. The price is that a
        // key's index holds only as long as the hardware list does, so a client should not keep
        // it.
        const Machine machine = scan();
        switch (in.command) {
            case kKeyInfo:
                if (const Key* key = machine.find(in.key)) {
                    out.dataSize = key->size;
                    out.dataType = key->type;
                } else {
                    out.result = kKeyNotFound;
                }
                break;
            case kReadValue:
                read(machine, in, out);
                break;
            case kWriteValue:
                write(machine, in, out);
                break;
            case kKeyAtIndex:
                // One controllable fan and no battery give nine entries: "#KEY", "FNum", "Ftst"
                // and six fan keys. The reported count is 8, index 0 answers "FNum", index 7
                // answers "F0Tg" and index 8 is refused. The subtraction cannot wrap, since scan
                // puts "#KEY" in unconditionally.
                if (in.index < machine.keys.size() - 1)  // "#KEY" itself is not listed
                    out.key = machine.keys[in.index + 1].code;
                else
                    out.result = kKeyNotFound;
                break;
            default:
                out.result = kBadArgument;
        }
        output = encodeRecord(out);
        return 0;
    }

    // What the sys root offers, for choosing this transport.
    bool hasControls() {
        std::lock_guard guard(lock_);
        const Machine machine = scan();
        // A fan counts even when it can only be read, whereas a battery has to offer something
        // that can be set.
        if (!machine.fans.empty()) return true;
        return std::any_of(machine.batteries.begin(), machine.batteries.end(),
                           [](const Battery& b) {
                               return b.thresholds() || b.offered.count("inhibit-charge") ||
                                      b.offered.count("force-discharge");
                           });
    }

private:
    // Ties a key to its handling. A new key needs an entry in scan and a case in valueOf, plus a
    // case in write if it can be set; without the last, write's default refuses it.
    enum class Kind {
        count,
        fans,
        test,
        id,
        actual,
        minimum,
        maximum,
        mode,
        target,
        inhibit,
        discharge,
        limits
    };
    // size is the exact length a write must have and the upper limit for a read. fan indexes
    // Machine::fans of the same scan and is -1 for keys that belong to no single fan.
    struct Key {
        std::uint32_t code;
        std::uint32_t type;
        std::uint32_t size;
        Kind kind;
        int fan = -1;
    };
    struct Machine {
        std::vector<Fan> fans;
        std::vector<Battery> batteries;
        std::vector<Key> keys;
        // The pointer leads into keys, so it is good only while this Machine lives and its list is
        // not changed.
        const Key* find(std::uint32_t code) const {
            auto it = std::find_if(keys.begin(), keys.end(),
                                   [&](const Key& k) { return k.code == code; });
            return it == keys.end() ? nullptr : &*it;
        }
    };

    Machine scan() {
        Machine m;
        m.fans = scanFans(root_);
        m.batteries = scanBatteries();
        // This entry has to stay first: the key count leaves one entry out and kKeyAtIndex skips
        // position 0.
        m.keys.push_back({kKeyCountKey, kUi32, 4, Kind::count});
        if (!m.fans.empty()) {
            m.keys.push_back({fourCharCode("FNum"), kUi8, 1, Kind::fans});
            if (std::any_of(m.fans.begin(), m.fans.end(),
                            [](const Fan& f) { return f.controllable(); }))
                m.keys.push_back({fourCharCode("Ftst"), kUi8, 1, Kind::test});
        }
        for (std::size_t i = 0; i < m.fans.size(); ++i) {
            const int fan = static_cast<int>(i);
            auto key = [&](const char* suffix) {
                const std::string text = "F" + std::to_string(i) + suffix;
                return fourCharCode(text.c_str());
            };
            // The name's text, NUL-padded.
            m.keys.push_back(
                {key("ID"), kCh8, static_cast<std::uint32_t>(kValueBytes), Kind::id, fan});
            m.keys.push_back({key("Ac"), kFlt, 4, Kind::actual, fan});
            m.keys.push_back({key("Mn"), kFlt, 4, Kind::minimum, fan});
            m.keys.push_back({key("Mx"), kFlt, 4, Kind::maximum, fan});
            // Leaving these keys out for a read-only fan is also what protects the write path:
            // setTarget can rely on the fan having either a target file or a pwm file.
            if (m.fans[i].controllable()) {
                m.keys.push_back({key("Md"), kUi8, 1, Kind::mode, fan});
                m.keys.push_back({key("Tg"), kFlt, 4, Kind::target, fan});
            }
        }
        // One battery offering a behaviour is enough to publish its key; selectBehaviour and
        // firstSelected pass over the batteries that lack it.
        auto offers = [&](const char* behaviour) {
            return std::any_of(m.batteries.begin(), m.batteries.end(),
                               [&](const Battery& b) { return b.offered.count(behaviour) > 0; });
        };
        if (offers("inhibit-charge"))
            m.keys.push_back({fourCharCode("CHTE"), kUi32, 4, Kind::inhibit});
        if (offers("force-discharge"))
            m.keys.push_back({fourCharCode("CHIE"), kUi8, 1, Kind::discharge});
        if (std::any_of(m.batteries.begin(), m.batteries.end(),
                        [](const Battery& b) { return b.thresholds(); }))
            m.keys.push_back({fourCharCode("CHLM"), kHex, 2, Kind::limits});
        return m;
    }

    std::vector<Battery> scanBatteries() {
        std::vector<Battery> out;
        const std::string classFolder = root_ + "/class/power_supply";
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(classFolder, error), end; !error && it != end;
             it.increment(error))
            names.push_back(it->path().filename().string());
        // Directory order is unspecified. Sorting keeps the first battery, whose state the battery
        // keys report, the same from one scan to the next.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string folder = classFolder + "/" + name;
            if (!isBattery(folder)) continue;
            Battery b;
            b.record = relative(root_, folder);
            b.end =
                firstExisting(folder, {"charge_control_end_threshold", "charge_stop_threshold"});
            if (!b.end.empty())
                b.start = firstExisting(
                    folder, {"charge_control_start_threshold", "charge_start_threshold"});
            if (const auto text = readAttribute(folder + "/charge_behaviour")) {
                b.behaviour = folder + "/charge_behaviour";
                parseBehaviour(b, *text);
            }
            if (b.thresholds() || !b.behaviour.empty()) out.push_back(std::move(b));
        }
        return out;
    }

    // The kernel lists every behaviour the driver offers with the selected one in
    // brackets: "auto [inhibit-charge] force-discharge". The list a driver offers does
    // not change, so it is kept from the last full listing for a file that shows only
    // one word.
    void parseBehaviour(Battery& b, const std::string& text) {
        std::istringstream words(text);
        std::vector<std::string> listed;
        for (std::string word; words >> word;) {
            // The length test keeps a bare "[]" from turning into an empty word.
            if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
                word = word.substr(1, word.size() - 2);
                b.selected = word;
            }
            listed.push_back(word);
        }
        // A lone word without brackets is taken as the selected one; several words without
        // brackets leave selected empty.
        if (listed.size() == 1 && b.selected.empty()) b.selected = listed.front();
        // The path is the cache key, so b.behaviour must be set before this call. After "auto
        // [inhibit-charge] force-discharge", a later text of just "inhibit-charge" selects that
        // word while offered still holds all three.
        auto& known = offered_[b.behaviour];
        if (listed.size() > 1) known = std::set<std::string>(listed.begin(), listed.end());
        b.offered = known;
        b.offered.insert(listed.begin(), listed.end());
    }

    // ---- the state folder ----

    std::string statePath() const { return stateFolder_ + "/" + kStateFile; }

    Json loadState() {
        // Without a state folder the records live in memory_ and are lost with this object.
        if (stateFolder_.empty()) return wellFormed(memory_);
        const auto text = velko::toolbox::readFile(statePath());
        if (!text) return wellFormed(Json());
        // With exceptions turned off, malformed text gives a discarded value. That is not an
        // object, so wellFormed answers with two empty sections.
        return wellFormed(Json::parse(*text, nullptr, false));
    }

    // Only entries of the expected shape are kept, so a damaged file cannot make a
    // later step fail on a wrong type: a fan's mode is a whole number in text, its
    // target a number; thresholds are numbers from 0 to 100.
    static Json wellFormed(const Json& doc) {
        // Both sections exist whatever the input was, so callers can index "fans" and "thresholds"
        // without checking.
        Json out = {{"fans", Json::object()}, {"thresholds", Json::object()}};
        if (!doc.is_object()) return out;
        auto whole = [](const Json& v) {
            if (!v.is_string()) return false;
            const std::string t = v.get<std::string>();
            // At most three digits and no sign: "2" passes, "-1", "1000" and "auto" do not. The
            // text is later written to the mode file as it stands.
            return !t.empty() && t.size() < 4 &&
                   t.find_first_not_of("0123456789") == std::string::npos;
        };
        auto percent = [](const Json& v) {
            return v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 100;
        };
        if (const auto fans = doc.find("fans"); fans != doc.end() && fans->is_object()) {
            for (const auto& [name, record] : fans->items()) {
                if (!record.is_object() || !record.contains("chip") || !record["chip"].is_string())
                    continue;
                Json kept = {{"chip", record["chip"]}};
                // An empty text is accepted because takeManual records it for a fan without a mode
                // file. A bad enable is dropped alone, and the rest of the entry stays.
                if (record.contains("enable") &&
                    (whole(record["enable"]) || record["enable"] == ""))
                    kept["enable"] = record["enable"];
                if (record.contains("target") && record["target"].is_number())
                    kept["target"] = record["target"];
                out["fans"][name] = kept;
            }
        }
        if (const auto limits = doc.find("thresholds");
            limits != doc.end() && limits->is_object()) {
            for (const auto& [name, record] : limits->items()) {
                if (!record.is_object() || !record.contains("end") || !percent(record["end"]))
                    continue;
                Json kept = {{"end", record["end"]}};
                // A bad start is dropped while the end is kept; setLimits then passes -1 for it,
                // and the start threshold is left as it is.
                if (record.contains("start") && percent(record["start"]))
                    kept["start"] = record["start"];
                out["thresholds"][name] = kept;
            }
        }
        return out;
    }

    // Replaces the state file in one step: a temporary file in the same folder,
    // flushed to disk, renamed over it, and the folder flushed.
    bool saveState(const Json& state) {
        if (stateFolder_.empty()) {
            memory_ = state;
            return true;
        }
        const std::string data = state.dump(1);
        // mkostemp replaces the X characters in place, so temp holds the real name afterwards for
        // the rename or unlink.
        std::string temp = statePath() + ".XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return false;
        // mkostemp creates the file for its owner only; this lets other users read the state.
        bool ok = ::fchmod(fd, 0644) == 0;
        // write may take fewer bytes than offered, so done advances by what was taken. An
        // interrupted call is repeated, and a count of zero is a failure so that the loop cannot
        // spin.
        for (std::size_t done = 0; ok && done < data.size();) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        ok = ok && ::fsync(fd) == 0;
        // close stands first in the expression so that the descriptor is released even when an
        // earlier step failed.
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(temp.c_str(), statePath().c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        // Flushing the folder makes the rename itself last through a crash. By now the new file is
        // in place, so trouble here does not turn the result into a failure.
        const int dir = ::open(stateFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }

    // Another process on the same state folder (a `--restore` next to a running
    // helper) waits for this one's change to finish.
    class StateLock {
    public:
        // The lock sits on a file of its own because saveState replaces hardware.json, and a lock
        // on the replaced file would not hold up a process opening the new one. Never nest two of
        // these on one folder: flock treats each open separately, so the second would wait for the
        // first forever.
        explicit StateLock(const std::string& folder) {
            if (folder.empty()) return;
            fd_ = ::open((folder + "/" + kStateFile + ".lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ >= 0)
                while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
                }
        }
        // Closing the descriptor releases the lock. The lock file stays behind, so later processes
        // lock the same one.
        ~StateLock() {
            if (fd_ >= 0) ::close(fd_);
        }
        // A copy would close the same descriptor twice.
        StateLock(const StateLock&) = delete;
        StateLock& operator=(const StateLock&) = delete;

    private:
        int fd_ = -1;
    };

    void log(const std::string& message) const {
        if (log_) log_(message);
    }

    // ---- reads ----

    void read(const Machine& m, const SmcRecord& in, SmcRecord& out) {
        const Key* key = m.find(in.key);
        if (!key) {
            out.result = kKeyNotFound;
            return;
        }
        // A read may ask for fewer bytes than the key has and gets the leading ones. The check
        // also bounds the copy below, since no key is larger than the 32-byte arrays.
        if (in.dataSize > key->size) {
            out.result = kBadArgument;
            return;
        }
        std::array<std::uint8_t, kValueBytes> value{};
        if (!valueOf(m, *key, value)) {
            out.result = kNoValue;
            return;
        }
        out.dataSize = in.dataSize;
        std::copy_n(value.begin(), in.dataSize, out.bytes.begin());
    }

    // An absent number passes through as false, which read turns into kNoValue, so callers can
    // hand over an optional reading unchecked.
    bool number(std::uint32_t type, std::optional<double> n,
                std::array<std::uint8_t, kValueBytes>& value) {
        return n && encodeValue(type, *n, value.data(), value.size());
    }

    bool valueOf(const Machine& m, const Key& key, std::array<std::uint8_t, kValueBytes>& value) {
        // Null for keys without a fan. The fan cases below dereference it unchecked because scan
        // gives each of their keys an index.
        const Fan* fan = key.fan >= 0 ? &m.fans[static_cast<std::size_t>(key.fan)] : nullptr;
        switch (key.kind) {
            case Kind::count:
                return number(kUi32, static_cast<double>(m.keys.size() - 1), value);
            case Kind::fans:
                return number(kUi8, static_cast<double>(m.fans.size()), value);
            case Kind::test:
                // One controllable fan in manual mode is enough for 1. A closed-loop fan without a
                // mode file does not count, as manual needs that file.
                return number(
                    kUi8,
                    std::any_of(m.fans.begin(), m.fans.end(),
                                [&](const Fan& f) { return f.controllable() && manual(f); })
                        ? 1.0
                        : 0.0,
                    value);
            case Kind::id: {
                const std::string name = fan->name();
                // A name of 32 bytes or more fills the value completely, so a reader cannot count
                // on a closing NUL.
                std::copy_n(name.begin(), std::min<std::size_t>(name.size(), key.size),
                            value.begin());
                return true;
            }
            case Kind::actual:
                return number(kFlt, positiveNumber(fan->input), value);
            case Kind::minimum:
                return number(kFlt, minimum(*fan), value);
            case Kind::maximum:
                return number(kFlt, maximum(*fan), value);
            case Kind::mode: {
                // With no mode file to ask, a record in the state stands for manual. Reading takes
                // no StateLock: saveState swaps the file by rename, so a reader finds the old or
                // the new text, not a mixture.
                if (fan->enable.empty())
                    return number(kUi8, loadState()["fans"].contains(fan->record) ? 1.0 : 0.0,
                                  value);
                const auto mode = readIntegerAttribute(fan->enable);
                return mode && number(kUi8, *mode == 1 ? 1.0 : 0.0, value);
            }
            case Kind::target: {
                // A closed-loop chip can be asked for its target, and 0 is a valid answer here.
                // Other chips hold only a duty, so the requested rpm comes from the state, or 0
                // when none was recorded.
                if (fan->closedLoop) {
                    const auto rpm = readIntegerAttribute(fan->target);
                    return rpm && *rpm >= 0 && number(kFlt, static_cast<double>(*rpm), value);
                }
                const Json state = loadState();
                const auto record = state.find("fans");
                double target = 0;
                if (record != state.end() && record->contains(fan->record))
                    target = (*record)[fan->record].value("target", 0.0);
                return number(kFlt, target, value);
            }
            case Kind::inhibit:
                value[0] = firstSelected(m, "inhibit-charge") ? 1 : 0;
                return true;
            case Kind::discharge:
                value[0] = firstSelected(m, "force-discharge") ? 8 : 0;
                return true;
            case Kind::limits:
                // The first battery with thresholds speaks for the rest: an end of 80 and a start
                // of 40 give the bytes 80, 40. A battery without a start file reports 0 for it. An
                // unreadable or out-of-range number ends the read without trying the next battery.
                for (const Battery& b : m.batteries) {
                    if (!b.thresholds()) continue;
                    const auto end = readIntegerAttribute(b.end);
                    const auto start = b.start.empty() ? std::optional<long long>(0)
                                                       : readIntegerAttribute(b.start);
                    if (!end || !start || *end < 0 || *end > 100 || *start < 0 || *start > 100)
                        return false;
                    value[0] = static_cast<std::uint8_t>(*end);
                    value[1] = static_cast<std::uint8_t>(*start);
                    return true;
                }
                return false;
        }
        return false;
    }

    static bool manual(const Fan& fan) {
        return !fan.enable.empty() && readIntegerAttribute(fan.enable) == 1;
    }

    static double minimum(const Fan& fan) { return positiveNumber(fan.minimum).value_or(0); }
    // The result is above zero in either case, which duty needs because it divides by it.
    static double maximum(const Fan& fan) {
        return positiveNumber(fan.maximum).value_or(kAssumedMaximum);
    }

    // The first battery that offers the behaviour decides the answer, although selectBehaviour
    // writes to each one that offers it.
    static bool firstSelected(const Machine& m, const std::string& behaviour) {
        for (const Battery& b : m.batteries)
            if (b.offered.count(behaviour)) return b.selected == behaviour;
        return false;
    }

    // ---- writes ----

    void write(const Machine& m, const SmcRecord& in, SmcRecord& out) {
        const Key* key = m.find(in.key);
        if (!key) {
            out.result = kKeyNotFound;
            return;
        }
        // Unlike a read, a write must have the exact size, because the cases below pick fixed
        // bytes out of the record.
        if (in.dataSize != key->size) {
            out.result = kBadArgument;
            return;
        }
        const Fan* fan = key->fan >= 0 ? &m.fans[static_cast<std::size_t>(key->fan)] : nullptr;
        bool done = false;
        switch (key->kind) {
            case Kind::test:
                done = true;  // the chips need no test mode to take manual speeds
                break;
            case Kind::mode:
                done = in.bytes[0] != 0 ? takeManual(*fan) : handBack(*fan);
                break;
            case Kind::target:
                done = setTarget(*fan, decodeValue(kFlt, in.bytes.data(), 4));
                break;
            case Kind::inhibit:
                done = selectBehaviour(
                    m, "inhibit-charge",
                    in.bytes[0] != 0 || in.bytes[1] != 0 || in.bytes[2] != 0 || in.bytes[3] != 0);
                break;
            case Kind::discharge:
                done = selectBehaviour(m, "force-discharge", in.bytes[0] != 0);
                break;
            case Kind::limits:
                done = setLimits(m, in.bytes[0], in.bytes[1]);
                break;
            default:
                done = false;  // readings cannot be written
        }
        if (!done) out.result = kRefused;
    }

    bool takeManual(const Fan& fan) {
        StateLock file(stateFolder_);
        Json state = loadState();
        Json& fans = state["fans"];
        // The test is for "enable" and not just for an entry, since setTarget may already have
        // made one with only a chip and a target. Once recorded, the original is kept: a second
        // call must not replace it with the manual mode set by the first.
        if (!fans.contains(fan.record) || !fans[fan.record].contains("enable")) {
            std::string original;
            if (!fan.enable.empty()) {
                const auto mode = readIntegerAttribute(fan.enable);
                // If the present mode cannot be read there is nothing to go back to, so the fan is
                // left untouched.
                if (!mode) return false;
                // A fan already manual with no record of ours is handed back to the chip.
                original = *mode == 1 ? kAutomatic : std::to_string(*mode);
            }
            fans[fan.record]["chip"] = fan.chip;
            fans[fan.record]["enable"] = original;
            if (!saveState(state)) return false;  // never manual without a way back
        }
        // For a fan without a mode file the saved record is the whole change.
        return fan.enable.empty() || writeAttribute(fan.enable, kManual) == 0;
    }

    bool handBack(const Fan& fan) {
        StateLock file(stateFolder_);
        Json state = loadState();
        Json& fans = state["fans"];
        // A copy, because the entry is erased further down; it is null when the fan has none.
        const Json record = fans.contains(fan.record) ? fans[fan.record] : Json();
        if (!fan.enable.empty()) {
            // hwmon numbers can be dealt out differently at the next boot, so the same path may
            // now belong to another chip. If the chip differs, the recorded mode is not used, and
            // the fan is set to automatic only if it is manual now.
            const bool recorded = record.is_object() &&
                                  sameText(fan.chip, record.value("chip", Json())) &&
                                  record.value("enable", std::string()).size() > 0;
            if (recorded) {
                const std::string original = record["enable"].get<std::string>();
                // If a recorded "5" is refused, the failure is logged and "2" is tried. Only when
                // both fail does the method return false, and it does so before the erase, so the
                // record remains for another attempt.
                if (const int error = writeAttribute(fan.enable, original); error != 0) {
                    log("couldn't put back " + fan.enable + " = " + original + " (" +
                        std::strerror(error) + "); set it to automatic (2)");
                    if (writeAttribute(fan.enable, kAutomatic) != 0) return false;
                }
            } else if (manual(fan) && writeAttribute(fan.enable, kAutomatic) != 0) {
                return false;
            }
        }
        if (!record.is_null()) {
            fans.erase(fan.record);
            saveState(state);
        }
        return true;
    }

    bool setTarget(const Fan& fan, double rpm) {
        // Refusing NaN and infinity here matters because llround has no defined result for them.
        if (!std::isfinite(rpm) || rpm < 0) return false;
        int error;
        if (fan.closedLoop) {
            error = writeAttribute(fan.target, std::to_string(std::llround(rpm)));
        } else {
            error = writeAttribute(fan.pwm, std::to_string(duty(fan, rpm)));
        }
        if (error != 0) return false;
        StateLock file(stateFolder_);
        Json state = loadState();
        // The index adds an entry when there is none. In an existing one only chip and target are
        // replaced, so the mode saved by takeManual survives.
        Json& record = state["fans"][fan.record];
        record["chip"] = fan.chip;
        record["target"] = rpm;
        saveState(state);
        return true;
    }

    // Fan speed is close to proportional to the duty cycle, so the duty is the target's
    // share of the fan's maximum, within the chip's duty range.
    static long long duty(const Fan& fan, double rpm) {
        const double highest = maximum(fan);
        // std::clamp requires its lower bound not to exceed the upper one, so a reported minimum
        // above the maximum is brought down to it.
        const double lowest = std::min(minimum(fan), highest);
        const double clamped = std::clamp(rpm, lowest, highest);
        const auto low = readIntegerAttribute(fan.pwmLow).value_or(0);
        const auto high = readIntegerAttribute(fan.pwmHigh).value_or(255);
        // An empty or reversed duty range leaves nothing to scale over, so its upper end is used,
        // held to 0 to 255.
        if (high <= low) return std::clamp<long long>(high, 0, 255);
        // With a range of 0 to 255 and a maximum of 6000, 3000 rpm gives 127.5, rounded to 128. If
        // the minimum is 1200, a request for 600 is raised to 1200 and gives 51.
        const double d =
            static_cast<double>(low) + static_cast<double>(high - low) * clamped / highest;
        return std::clamp<long long>(std::llround(d), 0, 255);
    }

    // Selects `behaviour` (or puts "auto" back when `on` is false and it is selected)
    // on every battery that offers it.
    bool selectBehaviour(const Machine& m, const std::string& behaviour, bool on) {
        // In the lines below the write stands before "&& ok", so a failure on one battery does not
        // keep the next from being tried.
        bool ok = true;
        for (const Battery& b : m.batteries) {
            if (!b.offered.count(behaviour)) continue;
            if (on && b.selected != behaviour)
                ok = writeAttribute(b.behaviour, behaviour) == 0 && ok;
            if (!on && b.selected == behaviour) ok = writeAttribute(b.behaviour, "auto") == 0 && ok;
        }
        return ok;
    }

    // Drivers keep start below end at every step, so the order of the two writes
    // depends on the direction of the move.
    // `start` below 0: leave the start threshold as it is.
    static bool writeThresholds(const Battery& b, long long end, long long start) {
        const auto currentStart = b.start.empty() ? std::nullopt : readIntegerAttribute(b.start);
        // From start 40 and end 80, a move to 85 and 90 writes the end first, since a start of 85
        // would pass the old end. A move to 20 and 30 writes the start first, since an end of 30
        // would fall below the old start.
        const bool endFirst = !currentStart || end > *currentStart;
        if (endFirst && writeAttribute(b.end, std::to_string(end)) != 0) return false;
        if (start >= 0 && !b.start.empty() && writeAttribute(b.start, std::to_string(start)) != 0)
            return false;
        if (!endFirst && writeAttribute(b.end, std::to_string(end)) != 0) return false;
        return true;
    }

    bool setLimits(const Machine& m, std::uint8_t end, std::uint8_t start) {
        StateLock file(stateFolder_);
        Json state = loadState();
        Json& records = state["thresholds"];
        bool ok = true;
        // Two zeros mean "put the recorded thresholds back". Batteries without a record were not
        // changed here and are skipped.
        if (end == 0 && start == 0) {
            for (const Battery& b : m.batteries) {
                if (!b.thresholds() || !records.contains(b.record)) continue;
                const Json& r = records[b.record];
                // The record goes only after its values were written, so a battery that failed
                // keeps its record for another try. Without a recorded start, -1 leaves that
                // threshold alone.
                if (writeThresholds(b, r.value("end", 100LL), r.value("start", -1LL)))
                    records.erase(b.record);
                else
                    ok = false;
            }
            saveState(state);
            return ok;
        }
        // The start must be strictly below the end: 80 with 0 is accepted, 80 with 80 is refused,
        // and so is an end of 0 with any other start.
        if (end > 100 || start >= end) return false;
        for (const Battery& b : m.batteries) {
            if (!b.thresholds()) continue;
            // Only the first change records the old thresholds. Later ones find the record and
            // leave it, so a restore returns to the values from before the first change and not to
            // the previous setting.
            if (!records.contains(b.record)) {
                const auto oldEnd = readIntegerAttribute(b.end);
                if (!oldEnd) return false;
                Json r = {{"end", *oldEnd}};
                if (!b.start.empty()) {
                    const auto oldStart = readIntegerAttribute(b.start);
                    if (!oldStart) return false;
                    r["start"] = *oldStart;
                }
                records[b.record] = r;
                if (!saveState(state)) return false;  // never changed without a way back
            }
            ok = writeThresholds(b, end, start) && ok;
        }
        return ok;
    }

    const std::string root_;
    const std::string stateFolder_;
    const SysfsLog log_;
    std::mutex lock_;  // one exchange at a time: every change reads and replaces the state
    // The last full listing of behaviours for each charge_behaviour path. It must outlive a scan,
    // because a file may later show a single word.
    std::map<std::string, std::set<std::string>> offered_;
    // Takes the place of the state file when there is no state folder.
    Json memory_ = Json::object();
};

}  // namespace

bool sysfsHasControls(const std::string& sysRoot) {
    // The object serves for one scan and is then dropped; it is given no state folder and no log,
    // and hasControls writes to neither sysfs nor the state.
    return SysfsSmc(sysRoot, {}, {}).hasControls();
}

std::shared_ptr<SmcTransport> openSysfsSmc(const std::string& sysRoot,
                                           const std::string& stateFolder, SysfsLog log) {
    // Construction only stores its arguments; the tree is first looked at when a record is
    // exchanged.
    return std::make_shared<SysfsSmc>(sysRoot, stateFolder, std::move(log));
}

}  // namespace cvelko
