#include "PlistFile.hpp"

#include <fstream>

namespace velko {

namespace {

// An Info.plist is a few kilobytes; anything this large is not one.
constexpr std::streamoff plistSizeLimit = 16 << 20;

}  // namespace

Plist readPlist(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    std::streamoff size = in.tellg();
    if (size <= 0 || size > plistSizeLimit) return nullptr;
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return Plist(root);
}

}  // namespace velko
