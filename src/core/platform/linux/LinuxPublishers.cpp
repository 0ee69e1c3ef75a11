/*
 * Finds the publisher name to show for a program from its file path. The path is matched first
 * against snap locations, then against each Flatpak root, and the name or id taken from it selects
 * a reader for the metadata on disk: AppStream XML for Flatpak, snapd's assertion files for snaps.
 * Text from either source passes one display check before it is returned. Answers are kept per id
 * in two maps, and an empty string means that no publisher was found.
 */
#include "platform/linux/LinuxPublishers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/LinuxDesktopEntries.hpp"
#include "platform/linux/LinuxProcSys.hpp"

namespace velko::platform::linux {
namespace {

constexpr size_t metadataLimit = 1 << 20;
constexpr size_t assertionLimit = 256 << 10;
// Counts directory entries across all series together, not bytes as the two limits above do.
constexpr size_t declarationsLimit = 4096;
constexpr size_t publisherLimit = 128;

// A name fit to show: printable, single-line, not too long; "" otherwise.
std::string shown(std::string_view s) {
    // Length is measured in bytes after trimming, and a longer name is dropped whole, not cut: 128
    // bytes pass, 129 give "". Bytes from 0x80 up pass, so UTF-8 names survive.
    s = trim(s);
    if (s.empty() || s.size() > publisherLimit) return {};
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return {};
    return std::string(s);
}

// Decodes in a single pass, so text produced by one entity is never decoded again: "&amp;lt;"
// becomes "&lt;", not "<". Anything outside the five names, numeric references included, stays as
// written.
std::string unescapeXml(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        static constexpr std::pair<std::string_view, char> entities[]{
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool done = false;
        for (auto [entity, c] : entities)
            if (s.substr(i, entity.size()) == entity) {
                out.push_back(c);
                // The loop's own ++i supplies the last step: for "&lt;" i moves by 3 here and by 1
                // there.
                i += entity.size() - 1;
                done = true;
                break;
            }
        if (!done) out.push_back('&');
    }
    return out;
}

// The text of the first element that opens exactly as `open` ("<name>": no attributes,
// so no translation) after `from`.
std::optional<std::string> elementText(std::string_view xml, std::string_view open,
                                       size_t from = 0) {
    auto start = xml.find(open, from);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    // The text ends at the next '<' of any kind, so nested markup cuts it short:
    // "<name>A<b>B</b></name>" gives "A".
    auto end = xml.find('<', start);
    if (end == std::string_view::npos) return std::nullopt;
    return unescapeXml(xml.substr(start, end - start));
}

// Names as snapd and the store give them (ids, account ids): letters, digits, '-', '_'.
bool plainId(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

}  // namespace

std::optional<std::string> appStreamDeveloper(std::string_view xml) {
    if (auto developer = xml.find("<developer"); developer != std::string_view::npos) {
        // <developer id="…"><name>…</name></developer>; <developer_name> is the older form.
        if (xml.substr(developer, 11) != "<developer_") {
            auto close = xml.find("</developer>", developer);
            // Cutting the text at the closing tag keeps a <name> further on, such as the
            // application's own, from being taken as the developer. Without a closing tag, close
            // is npos and the search runs to the end.
            auto name = elementText(xml.substr(0, close), "<name>", developer);
            if (name && !shown(*name).empty()) return shown(*name);
        }
    }
    if (auto name = elementText(xml, "<developer_name>"); name && !shown(*name).empty())
        return shown(*name);
    return std::nullopt;
}

std::unordered_map<std::string, std::string> assertionHeaders(std::string_view text) {
    std::unordered_map<std::string, std::string> out;
    for (auto line : lines(text)) {
        if (line.empty()) break;            // the body and the signature follow
        if (line.front() == ' ') continue;  // a list or map item of the header before
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // emplace keeps the first value when a header is repeated. A header whose value is a list
        // on the following lines is stored with an empty value.
        out.emplace(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return out;
}

std::string Publishers::of(const std::string& path) {
    // A snap's files, and the desktop entries snapd exports for it ("NAME_APP.desktop").
    if (auto name = snapOfPath(path)) return snap(*name);
    if (path.find("/snapd/desktop/applications/") != std::string::npos &&
        path.ends_with(".desktop")) {
        const std::string file = path.substr(path.rfind('/') + 1);
        // Cuts at the first '_': "foo_bar.desktop" gives "foo". A name that fails validation falls
        // through to the Flatpak roots.
        const std::string name = file.substr(0, file.find('_'));
        if (validSnapName(name)) return snap(name);
    }
    // A Flatpak installation's exported entry ("…/exports/share/applications/ID.desktop")
    // or the app's own tree ("…/app/ID/…").
    for (const auto& root : flatpakRoots_) {
        if (!path.starts_with(root + "/")) continue;
        std::string_view rest = std::string_view(path).substr(root.size() + 1);
        std::string id;
        if (rest.starts_with("exports/share/applications/") && rest.ends_with(".desktop")) {
            // 27 is the length of "exports/share/applications/" and 8 below that of ".desktop", so
            // "exports/share/applications/org.example.App.desktop" leaves "org.example.App". The
            // prefix ends in '/' and the suffix starts with '.', so they cannot overlap and the
            // subtraction cannot wrap.
            rest.remove_prefix(27);
            id = std::string(rest.substr(0, rest.size() - 8));
        } else if (rest.starts_with("app/")) {
            rest.remove_prefix(4);
            id = std::string(rest.substr(0, rest.find('/')));
        }
        if (validAppId(id)) return flatpak(id);
    }
    return {};
}

std::string Publishers::flatpak(const std::string& appId) {
    if (!validAppId(appId)) return {};
    if (auto it = flatpaks_.find(appId); it != flatpaks_.end()) return it->second;
    // An empty result is stored too, so an app without a readable developer is not looked up on
    // disk again by this object.
    return flatpaks_.emplace(appId, readFlatpak(appId)).first->second;
}

std::string Publishers::snap(const std::string& name) {
    if (!validSnapName(name)) return {};
    if (auto it = snaps_.find(name); it != snaps_.end()) return it->second;
    return snaps_.emplace(name, readSnap(name)).first->second;
}

std::string Publishers::readFlatpak(const std::string& appId) const {
    // The order of the roots decides which installation answers. A metadata file that names no
    // usable developer does not end the search; the next candidate is tried.
    for (const auto& root : flatpakRoots_) {
        const std::string share = root + "/app/" + appId + "/current/active/files/share/";
        for (const char* dir : {"metainfo/", "appdata/"})
            for (const char* ext : {".metainfo.xml", ".appdata.xml"})
                if (auto xml = toolbox::readRegularFile(share + dir + appId + ext, metadataLimit))
                    if (auto developer = appStreamDeveloper(*xml)) return *developer;
    }
    return {};
}

std::string Publishers::readSnap(const std::string& name) const {
    // asserts-v0/snap-declaration/SERIES/SNAP-ID/active names the snap and its publisher's
    // account; asserts-v0/account/ACCOUNT-ID/active says what the account is called.
    const std::string store = var_ + "/lib/snapd/assertions/asserts-v0";
    size_t seen = 0;
    for (const auto& series : listDirectory(store + "/snap-declaration")) {
        if (!plainId(series)) continue;
        for (const auto& id : listDirectory(store + "/snap-declaration/" + series)) {
            if (!plainId(id) || ++seen > declarationsLimit) return {};
            auto text = toolbox::readRegularFile(
                store + "/snap-declaration/" + series + "/" + id + "/active", assertionLimit);
            if (!text) continue;
            auto headers = assertionHeaders(*text);
            // Looking up an absent header with [] yields an empty string, so a declaration lacking
            // either field is skipped like one for another snap.
            if (headers["type"] != "snap-declaration" || headers["snap-name"] != name) continue;
            const std::string publisher = headers["publisher-id"];
            // The id becomes a path component next, and plainId admits neither '/' nor '.', so the
            // path stays within the account folder.
            if (!plainId(publisher)) return {};
            auto account = toolbox::readRegularFile(store + "/account/" + publisher + "/active",
                                                    assertionLimit);
            if (!account) return {};
            auto fields = assertionHeaders(*account);
            // The account file must state the same id as the folder it was found under; otherwise
            // the snap has no publisher.
            if (fields["type"] != "account" || fields["account-id"] != publisher) return {};
            // The username stands in when the display name is missing, too long or has control
            // characters, and it must pass the same check.
            if (auto display = shown(fields["display-name"]); !display.empty()) return display;
            return shown(fields["username"]);
        }
    }
    return {};
}

}  // namespace velko::platform::linux
