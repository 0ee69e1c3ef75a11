#pragma once
// Property lists (XML or binary) read from a file, owned until they go out of scope.

#include <plist/plist.h>

#include <memory>
#include <string>
#include <type_traits>

namespace velko {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The property list in the file at `path`; nothing when it cannot be read or parsed, is
// empty, or is larger than an Info.plist ever is (16 MiB).
Plist readPlist(const std::string& path);

}  // namespace velko
