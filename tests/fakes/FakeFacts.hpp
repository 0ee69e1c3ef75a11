/*
 * Answers platform questions from public fields, so a value replaced by a test shows at the next
 * call. Two answers have no field: signsCode() is fixed, and mainExecutable() is worked out from
 * the path.
 */
#pragma once
// Platform facts set by the test; the defaults are macOS's.

#include "platform/Facts.hpp"

namespace velko::fakes {

class FakeFacts : public platform::Facts {
public:
    std::vector<std::string> prefixes{"/System/", "/usr/libexec/", "/usr/sbin/", "/sbin/",
                                      "/Library/Apple/"};
    uint32_t firstUser = 500;

    std::string groupName = "macOS";

    std::string fanOwnerName = "macOS";
    std::string team = "apple";
    std::vector<std::string> signaturePrefixes{"/System/", "/usr/"};
    std::string signature = "Apple (macOS)";
    std::vector<std::string> nonAdopting{"/System/Library/CoreServices"};

    std::vector<std::string> systemExecutablePrefixes() override { return prefixes; }
    uint32_t firstUserId() override { return firstUser; }
    std::string fanOwner() override { return fanOwnerName; }
    std::string systemGroupName() override { return groupName; }
    std::string systemTeam() override { return team; }
    std::vector<std::string> ownSignaturePrefixes() override { return signaturePrefixes; }
    std::string ownSignature() override { return signature; }
    std::vector<std::string> nonAdoptingBundlePrefixes() override { return nonAdopting; }
    bool signsCode() override { return true; }
    // Judged by the text of the path alone: "/Applications/Foo.app/Contents/MacOS/Foo" is a main
    // executable, while "Helper" anywhere in the path, even in a folder name, makes the answer
    // false.
    bool mainExecutable(const std::string& path) override {
        return path.find("/Contents/MacOS/") != std::string::npos &&
               path.find("Helper") == std::string::npos;
    }
};

}  // namespace velko::fakes
