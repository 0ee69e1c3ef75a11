#include "smc_emulator.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "smc_record.hpp"
#include "smc_value.hpp"

namespace cvelko {
namespace {

using Json = nlohmann::ordered_json;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Identity of one version of the file; a save replaces the file, so a new
// version always has a new inode or a new modification time.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

struct Key {
    std::uint32_t code = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
    long long refuse = 0;
    std::size_t entry = 0;  // position in the document's "keys" array
};

struct Machine {
    Json document;
    std::vector<Key> keys;
    mode_t mode = 0644;

    const Key* find(std::uint32_t code) const {
        auto it =
            std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.code == code; });
        return it == keys.end() ? nullptr : &*it;
    }
    Key* find(std::uint32_t code) {
        return const_cast<Key*>(static_cast<const Machine*>(this)->find(code));
    }
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

bool isCode(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 4;
}

// A key file is valid only as a whole: a malformed entry makes the machine
// unreadable rather than silently missing a key.
std::optional<Machine> parseMachine(const std::string& text) {
    Machine machine;
    machine.document = Json::parse(text, nullptr, false);
    const Json& doc = machine.document;
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
        return std::nullopt;
    const Json& entries = doc["keys"];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& e = entries[i];
        if (!e.is_object() || !e.contains("key") || !e.contains("type") || !e.contains("bytes"))
            return std::nullopt;
        if (!isCode(e["key"]) || !isCode(e["type"]) || !e["bytes"].is_string()) return std::nullopt;
        auto bytes = parseHex(e["bytes"].get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        Key key;
        key.code = fourCharCode(e["key"].get_ref<const std::string&>().c_str());
        key.type = fourCharCode(e["type"].get_ref<const std::string&>().c_str());
        key.bytes = std::move(*bytes);
        key.entry = i;
        if (e.contains("refuse")) {
            if (!e["refuse"].is_number_integer() || e["refuse"].get<long long>() < 0)
                return std::nullopt;
            key.refuse = e["refuse"].get<long long>();
        }
        machine.keys.push_back(std::move(key));
    }
    return machine;
}

// One line per key, so a saved machine stays readable and diffs well.
std::string renderMachine(const Json& doc) {
    std::string out = "{\n";
    bool first = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += "  " + Json(it.key()).dump() + ": ";
        if (it.key() == "keys") {
            out += "[\n";
            for (std::size_t i = 0; i < it->size(); ++i) {
                out += "    " + (*it)[i].dump();
                out += i + 1 < it->size() ? ",\n" : "\n";
            }
            out += "  ]";
        } else {
            out += it->dump();
        }
    }
    out += "\n}\n";
    return out;
}

bool readWhole(int fd, std::string& out) {
    out.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool writeWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

double decodeKey(const Key& key) {
    std::array<std::uint8_t, kValueBytes> bytes{};
    std::copy_n(key.bytes.begin(), std::min(key.bytes.size(), kValueBytes), bytes.begin());
    return decodeValue(key.type, bytes.data(), key.bytes.size());
}

// F{i}Ac for a single-digit fan index, else nullopt.
std::optional<char> fanOfActualSpeed(std::uint32_t code) {
    char text[5];
    fourCharText(code, text);
    if (text[0] == 'F' && text[1] >= '0' && text[1] <= '9' && text[2] == 'A' && text[3] == 'c')
        return text[1];
    return std::nullopt;
}

class SmcEmulator final : public SmcTransport {
public:
    explicit SmcEmulator(std::string path) : path_(std::move(path)) {
        folder_ = std::filesystem::path(path_).parent_path().string();
        if (folder_.empty()) folder_ = ".";
    }

    bool load() {
        std::lock_guard guard(lock_);
        return refresh();
    }

    int exchange(const RecordBytes& input, RecordBytes& output) override {
        const SmcRecord in = decodeRecord(input);
        SmcRecord out;
        std::lock_guard guard(lock_);
        if (in.command == kWriteValue) {
            if (!write(in, out)) return -1;
        } else {
            if (!refresh()) return -1;
            answer(*machine_, in, out);
        }
        output = encodeRecord(out);
        return 0;
    }

private:
    // Re-reads the file when it changed since the last read.
    bool refresh() {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) return false;
        if (machine_ && versionOf(st) == version_) return true;
        return reload();
    }

    bool reload() {
        Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        std::string text;
        if (!fd || ::fstat(fd.get(), &st) != 0 || !readWhole(fd.get(), text)) return false;
        auto machine = parseMachine(text);
        if (!machine) return false;
        machine->mode = st.st_mode & 07777;
        machine_ = std::move(machine);
        version_ = versionOf(st);
        return true;
    }

    static void answer(const Machine& machine, const SmcRecord& in, SmcRecord& out) {
        out.key = in.key;
        out.command = in.command;
        switch (in.command) {
            case kKeyInfo:
                if (in.key == kKeyCountKey && !machine.find(kKeyCountKey)) {
                    out.dataSize = 4;
                    out.dataType = kUi32;
                    return;
                }
                if (const Key* key = machine.find(in.key)) {
                    out.dataSize = static_cast<std::uint32_t>(key->bytes.size());
                    out.dataType = key->type;
                    return;
                }
                out.result = kKeyNotFound;
                return;
            case kReadValue: {
                std::vector<std::uint8_t> value;
                if (in.key == kKeyCountKey && !machine.find(kKeyCountKey)) {
                    const auto n = static_cast<std::uint32_t>(machine.keys.size());
                    value = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
                } else if (const Key* key = machine.find(in.key)) {
                    value = currentValue(machine, *key);
                } else {
                    out.result = kKeyNotFound;
                    return;
                }
                if (in.dataSize > value.size()) {
                    out.result = kBadArgument;
                    return;
                }
                out.dataSize = in.dataSize;
                std::copy_n(value.begin(), std::min<std::size_t>(in.dataSize, kValueBytes),
                            out.bytes.begin());
                return;
            }
            case kKeyAtIndex:
                if (in.index < machine.keys.size()) {
                    out.key = machine.keys[in.index].code;
                    return;
                }
                out.result = kKeyNotFound;
                return;
            default:
                out.result = kBadArgument;
                return;
        }
    }

    // A fan in manual mode runs at its target: F{i}Ac then reads F{i}Tg,
    // converted into F{i}Ac's own type.
    static std::vector<std::uint8_t> currentValue(const Machine& machine, const Key& key) {
        const auto fan = fanOfActualSpeed(key.code);
        if (!fan) return key.bytes;
        const char mode[5] = {'F', *fan, 'M', 'd', '\0'};
        const char target[5] = {'F', *fan, 'T', 'g', '\0'};
        const Key* md = machine.find(fourCharCode(mode));
        const Key* tg = machine.find(fourCharCode(target));
        if (!md || !tg) return key.bytes;
        if (decodeKey(*md) != 1.0) return key.bytes;
        const double speed = decodeKey(*tg);
        std::vector<std::uint8_t> value(key.bytes.size(), 0);
        if (!encodeValue(key.type, speed, value.data(), value.size())) return key.bytes;
        return value;
    }

    // Read-modify-write of the file under an exclusive lock, so that writes
    // from several processes never lose one another. The lock is on the
    // folder, which stays put while the file itself is replaced.
    bool write(const SmcRecord& in, SmcRecord& out) {
        Fd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return false;
        while (::flock(folder.get(), LOCK_EX) != 0)
            if (errno != EINTR) return false;
        // Unlocked when `folder` closes.
        if (!reload()) return false;

        out.key = in.key;
        out.command = in.command;
        Key* key = machine_->find(in.key);
        if (!key) {
            out.result = kKeyNotFound;
            return true;
        }
        if (in.dataSize != key->bytes.size() || in.dataSize > kValueBytes) {
            out.result = kBadArgument;
            return true;
        }
        Json& entry = machine_->document["keys"][key->entry];
        if (key->refuse > 0) {
            --key->refuse;
            if (key->refuse == 0)
                entry.erase("refuse");
            else
                entry["refuse"] = key->refuse;
            out.result = kRefused;
        } else {
            std::copy_n(in.bytes.begin(), in.dataSize, key->bytes.begin());
            entry["bytes"] = toHex(key->bytes);
        }
        if (!save()) {
            machine_.reset();  // the file still holds the previous state
            return false;
        }
        return true;
    }

    bool save() {
        static std::atomic<unsigned> counter{0};
        const std::string temp =
            path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        {
            Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, machine_->mode));
            if (!fd) return false;
            // The mode is set explicitly because the umask may have narrowed it.
            if (::fchmod(fd.get(), machine_->mode) != 0 ||
                !writeWhole(fd.get(), renderMachine(machine_->document))) {
                ::unlink(temp.c_str());
                return false;
            }
        }
        if (::rename(temp.c_str(), path_.c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) return false;
        version_ = versionOf(st);
        return true;
    }

    std::string path_;
    std::string folder_;
    std::mutex lock_;
    std::optional<Machine> machine_;
    FileVersion version_;
};

}  // namespace

std::shared_ptr<SmcTransport> openSmcEmulator(const std::string& path) {
    std::error_code error;
    // Writes replace the file itself, not a link pointing at it.
    auto resolved = std::filesystem::canonical(path, error);
    auto emulator = std::make_shared<SmcEmulator>(error ? path : resolved.string());
    if (!emulator->load()) return nullptr;
    return emulator;
}

}  // namespace cvelko
