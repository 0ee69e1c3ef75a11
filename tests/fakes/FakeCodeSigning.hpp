#pragma once
// Code signatures set by the test, per path; a path left unset has none.
//
//   auto signing = std::make_shared<fakes::FakeCodeSigning>();
//   signing->sign("/Applications/Foo.app", "TEAM123");
//   signing->adhoc("/usr/local/bin/tool");
//   platform::ScopedSystem fake{[&](platform::System& s) { s.codeSigning = signing; }};

#include <atomic>
#include <map>
#include <mutex>

#include "platform/CodeSigning.hpp"

namespace velko::fakes {

class FakeCodeSigning final : public platform::CodeSigning {
public:
    // Signed by `team` with the given flags.
    void sign(const std::string& path, const std::string& team, uint32_t flags = 0) {
        platform::SigningInformation info;
        info.teamIdentifier = team;
        info.flags = flags;
        set(path, info);
    }
    // Signed without a team or certificate.
    void adhoc(const std::string& path) {
        platform::SigningInformation info;
        info.flags = platform::SigningInformation::adhocFlag;
        set(path, info);
    }
    void set(const std::string& path, platform::SigningInformation info, bool valid = true) {
        std::lock_guard lock(mutex_);
        signatures_[path] = std::move(info);
        validity_[path] = valid;
    }

    // Number of signature reads, per path and in all.
    int readsOf(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = reads_.find(path);
        return it == reads_.end() ? 0 : it->second;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [_, count] : reads_) n += count;
        return n;
    }

    std::optional<platform::SigningInformation> signingInformation(const std::string& path,
                                                                   bool) override {
        std::lock_guard lock(mutex_);
        ++reads_[path];
        auto it = signatures_.find(path);
        if (it == signatures_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<bool> validate(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto it = validity_.find(path);
        if (it == validity_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, platform::SigningInformation> signatures_;
    std::map<std::string, bool> validity_;
    std::map<std::string, int> reads_;
};

}  // namespace velko::fakes
