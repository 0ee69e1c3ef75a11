#pragma once
// Code signatures of executables and bundles: signing team, flags, entitlements,
// certificate summary, validity.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

// What a signature says about the signed code. Every entry is absent when the
// signature does not carry it.
struct SigningInformation {
    // Bits of `flags`.
    static constexpr uint32_t adhocFlag = 0x2;
    static constexpr uint32_t runtimeFlag = 0x10000;  // hardened runtime

    std::optional<std::string> teamIdentifier;
    std::optional<uint32_t> flags;
    // The entitlements dictionary as a JSON object (values as the property list has
    // them); only read when asked for the full information.
    std::optional<nlohmann::json> entitlements;
    // Subject summaries of the certificate chain, leaf first; only read when asked for
    // the full information.
    std::vector<std::string> certificateSubjects;

    bool operator==(const SigningInformation&) const = default;
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    // The signing information of the file or bundle at `path`. `full` also reads the
    // entitlements and the certificate chain. Nothing when no code object can be made
    // for the path or its information cannot be copied (unreadable, or a platform
    // without code signatures).
    virtual std::optional<SigningInformation> signingInformation(const std::string& path,
                                                                 bool full) = 0;

    // Whether the signature validates (default checks). Nothing when no code object
    // can be made for the path.
    virtual std::optional<bool> validate(const std::string& path) = 0;
};

}  // namespace velko::platform
