#pragma once
// The file and text toolbox, as the procfs/sysfs readers of the Linux backend use it.

#include <string>

#include "FileText.hpp"

namespace velko::platform::linux {

// The file up to `limit` bytes, or "" when it cannot be read (see `toolbox::readFile`).
inline std::string readFile(const std::string& path, size_t limit = toolbox::noLimit) {
    return toolbox::readFile(path, limit).value_or("");
}

using toolbox::lines;
using toolbox::listDirectory;
using toolbox::number;
using toolbox::trim;
using toolbox::words;

}  // namespace velko::platform::linux
