/*
 * Reads desktop entry text into application records, and finds the Flatpak, Snap or AppImage name
 * behind a process from a text, a path or an environment block. For a desktop entry, the values of
 * the main group are unescaped first, then the command is split into words, and those words are
 * walked past wrappers to the program; a shell's inner command goes through the same two steps
 * again. The sandbox functions take separate inputs and test what they find before returning it.
 * Nothing is kept between calls, so they can run in any order, and input that does not fit gives
 * an empty result.
 */
#include "platform/linux/LinuxDesktopEntries.hpp"

#include <algorithm>
#include <array>

#include "FileText.hpp"

namespace velko::platform::linux {
namespace {

// The cast matters: where char is signed, the bytes of non-ASCII UTF-8 are negative and would
// count as below 0x20.
bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A string value with the entry format's escapes (\s \n \t \r \\) undone; an unknown
// escape keeps its character, a cut-off one is dropped, and so are control characters.
std::string unescapeValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 == v.size()) break;  // an escape cut off
        if (c == '\\') {
            // Steps onto the escaped character, so the second backslash of a pair does not start
            // an escape of its own.
            char e = v[++i];
            c = e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
        // Tested after decoding, so a newline, tab or return written as an escape is dropped as
        // well: a\nb comes out as ab, while \s stays as a space.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
    }
    return out;
}

// The keys a localised value may have, best first: lang_COUNTRY@MODIFIER,
// lang_COUNTRY, lang@MODIFIER, lang.
std::vector<std::string> localeKeys(std::string_view locale) {
    // For de_DE.UTF-8@euro the keys are de_DE@euro, de_DE, de@euro and de. The position in this
    // list is the rank that parseDesktopEntry compares. An empty list leaves just the plain Name
    // to match.
    std::vector<std::string> keys;
    if (locale.empty() || locale == "C" || locale == "POSIX") return keys;
    std::string_view modifier;
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        // The modifier keeps its @ and is taken off before the charset, which would otherwise be
        // cut from the dot to the end and take the modifier with it.
        modifier = locale.substr(at);
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view lang = locale.substr(0, locale.find('_'));
    const bool country = locale.find('_') != std::string_view::npos;
    if (country && !modifier.empty()) keys.push_back(std::string(locale) + std::string(modifier));
    if (country) keys.push_back(std::string(locale));
    if (!modifier.empty()) keys.push_back(std::string(lang) + std::string(modifier));
    keys.push_back(std::string(lang));
    return keys;
}

// Programs that run a script or another program named later on their command line:
// an entry that starts one of them names no program of its own.
bool interpreter(std::string_view base) {
    static constexpr std::array<std::string_view, 12> names{"python", "perl", "ruby", "node",
                                                            "java",   "gjs",  "wine", "mono",
                                                            "lua",    "php",  "qemu", "electron"};
    // Matching by prefix covers names with a version, such as python3.12.
    for (auto n : names)
        if (base.starts_with(n)) return true;
    return false;
}

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A small state machine: quotes may open and close inside a word, so a"b c"d is the one word ab
// cd. Within quotes a backslash escapes a quote, backtick, dollar or backslash and is otherwise
// kept, and a percent sign is plain text. Outside quotes a backslash has no special meaning.
std::optional<std::vector<std::string>> execWords(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' ||
                        exec[i + 1] == '\\')) {
                word.push_back(exec[++i]);
            } else {
                word.push_back(c);
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before the next word
            // is gathered.
            word.clear();
            inWord = false;
            continue;
        }
        // Set before the character is examined, so a lone field code such as %U opens a word that
        // stays empty and is not returned. In --file=%f only the code goes, leaving --file=.
        inWord = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            // Field codes stand for files, URLs and the like; "%%" is a percent sign.
            if (exec[++i] == '%') word.push_back('%');
        } else {
            word.push_back(c);
        }
    }
    // The text ended inside quotes, so where the last word stops is unknown and the whole line is
    // refused.
    if (quoted) return std::nullopt;
    if (inWord && !word.empty()) words.push_back(std::move(word));
    std::erase_if(words, [](const std::string& w) { return w.empty(); });
    return words;
}

// Walks i over the wrappers until a word names a program. An empty result means none could be
// named; a flatpak run also gives that, with its id passed through flatpakApp, which may be null.
std::string launchedProgram(const std::vector<std::string>& words, std::string* flatpakApp) {
    size_t i = 0;
    // Only env goes round again, so up to three in a row are passed; a fourth uses up the hops and
    // gives an empty result.
    for (int hops = 0; hops < 4 && i < words.size(); ++hops) {
        std::string_view base = baseName(words[i]);
        if (base == "env") {
            ++i;
            // Skips options and assignments: in env -u LANG A=1 gimp, i moves from 1 to 3 to 4 and
            // stops at gimp. It can also run past the end, which the outer loop's condition
            // catches.
            while (i < words.size() &&
                   (words[i].find('=') != std::string::npos || words[i].starts_with("-"))) {
                if (words[i] == "-u" || words[i] == "--unset") ++i;  // takes a name
                ++i;
            }
            continue;
        }
        if (base == "flatpak") {
            auto run = std::find(words.begin() + static_cast<long>(i), words.end(), "run");
            if (run == words.end()) return "";
            for (auto it = run + 1; it != words.end(); ++it) {
                // The first word after run that is not an option decides; if it is no valid id,
                // flatpakApp is left as it was.
                if (it->starts_with("-")) continue;
                if (flatpakApp && validAppId(*it)) *flatpakApp = *it;
                break;
            }
            return "";
        }
        if (base == "sh" || base == "bash" || base == "dash" || base == "zsh") {
            if (i + 2 < words.size() && words[i + 1] == "-c") {
                // The first word of the shell's command, taken plainly.
                auto inner = execWords(words[i + 2]);
                if (!inner) return "";
                // The recursion ends because the inner command is shorter than the command line it
                // was quoted in.
                return launchedProgram(*inner, flatpakApp);
            }
            return "";
        }
        if (interpreter(base)) return "";
        if (hasControl(words[i])) return "";
        return words[i];
    }
    return "";
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, const std::string& id,
                                              const std::string& file, const std::string& locale) {
    const auto keys = localeKeys(locale);
    DesktopEntry e;
    e.id = id;
    e.file = file;
    std::string name, exec, type;
    // Starts one worse than the plain Name, so any usable name beats it. With the keys de_DE and
    // de it goes from 3 to 2 for Name, 1 for Name[de] and 0 for Name[de_DE], whatever their order
    // in the file. Comparisons are strict, so the first of two equal keys stays.
    size_t nameRank = keys.size() + 1;  // lower is better; keys.size() is the plain Name
    bool inMain = false, seenMain = false, hidden = false;
    for (std::string_view line : toolbox::lines(text)) {
        line = toolbox::trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            inMain = line == "[Desktop Entry]";
            if (inMain && seenMain) return std::nullopt;  // the group twice
            seenMain = seenMain || inMain;
            continue;
        }
        auto eq = line.find('=');
        // Checked before the group is, so a malformed line in any group rejects the file.
        if (eq == std::string_view::npos) return std::nullopt;
        if (!inMain) continue;
        std::string_view key = toolbox::trim(line.substr(0, eq));
        // This undoes the value's own escapes; execWords later undoes those of the quoting. A
        // quoted \\$ in Exec is \$ after this step and $ after the other.
        std::string value = unescapeValue(toolbox::trim(line.substr(eq + 1)));
        if (key == "Name") {
            if (keys.size() < nameRank) {
                name = value;
                nameRank = keys.size();
            }
        } else if (key.starts_with("Name[") && key.back() == ']') {
            // Drops the five characters of Name[ and the closing bracket: Name[de] has 8
            // characters, so 2 are taken from position 5.
            std::string_view tag = key.substr(5, key.size() - 6);
            for (size_t r = 0; r < keys.size() && r < nameRank; ++r)
                if (tag == keys[r]) {
                    name = value;
                    nameRank = r;
                }
        } else if (key == "Exec") {
            exec = value;
        } else if (key == "TryExec") {
            e.tryExec = value;
        } else if (key == "Type") {
            type = value;
        } else if (key == "StartupWMClass") {
            e.wmClass = toolbox::lowercase(value);
        } else if (key == "NoDisplay") {
            e.noDisplay = value == "true";
        } else if (key == "Hidden") {
            hidden = value == "true";
        }
    }
    // NoDisplay does not reject an entry as Hidden does; it is passed on as a flag.
    if (!seenMain || type != "Application" || hidden || name.empty()) return std::nullopt;
    e.name = name;
    if (auto words = execWords(exec)) e.program = launchedProgram(*words, &e.flatpakApp);
    // TryExec stands in when Exec yields no program, be it through broken quoting, an interpreter
    // or a flatpak run. It is taken whole, not split into words.
    if (e.program.empty() && !e.tryExec.empty() && !hasControl(e.tryExec) &&
        !interpreter(baseName(e.tryExec)))
        e.program = e.tryExec;
    return e;
}

bool validAppId(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    int dots = 0;
    size_t partStart = 0;
    // Runs one step past the end so that the last part is checked like those before a dot; a
    // trailing dot thus shows up as an empty part.
    for (size_t i = 0; i <= id.size(); ++i) {
        if (i == id.size() || id[i] == '.') {
            if (i == partStart) return false;  // an empty part
            if (id[partStart] >= '0' && id[partStart] <= '9') return false;
            if (i < id.size()) ++dots;
            partStart = i + 1;
            continue;
        }
        char c = id[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    // Two dots mean at least three parts: org.gimp.GIMP passes, gimp.GIMP does not.
    return dots >= 2;
}

std::optional<std::string> flatpakAppId(std::string_view info) {
    bool inApplication = false, sawGroup = false;
    std::optional<std::string> id;
    for (std::string_view line : toolbox::lines(info)) {
        line = toolbox::trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            sawGroup = true;
            inApplication = line == "[Application]";
            continue;
        }
        auto eq = line.find('=');
        // A key before the first group rejects the text, as does a line without an equals sign,
        // even outside the Application group.
        if (!sawGroup || eq == std::string_view::npos) return std::nullopt;  // not an ini file
        if (inApplication && toolbox::trim(line.substr(0, eq)) == "name")
            id = std::string(toolbox::trim(line.substr(eq + 1)));
    }
    if (!id || !validAppId(*id)) return std::nullopt;
    return id;
}

bool validSnapName(std::string_view name) {
    // Refusing a leading hyphen here also keeps the look back at name[i - 1] below within bounds.
    if (name.empty() || name.size() > 40 || name.front() == '-' || name.back() == '-') return false;
    bool letter = false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z')
            letter = true;
        else if (c == '-' && name[i - 1] == '-')
            return false;
        else if (!((c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return letter;
}

std::optional<std::string> snapOfPath(std::string_view path) {
    if (!path.starts_with("/snap/")) return std::nullopt;
    path.remove_prefix(6);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view name = path.substr(0, slash);
    // /snap/bin is a folder of launchers for many snaps, so bin there names no snap.
    if (name == "bin" || !validSnapName(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> appImageOf(std::string_view environ) {
    constexpr std::string_view key = "APPIMAGE=";
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string_view::npos) break;  // cut off: not trusted
        std::string_view entry = environ.substr(start, end - start);
        start = end + 1;
        // The first APPIMAGE entry decides: if its value fails the tests below, later ones are not
        // tried.
        if (!entry.starts_with(key)) continue;
        std::string_view value = entry.substr(key.size());
        if (value.size() < 2 || value.front() != '/' || value.size() > 4096 || hasControl(value))
            return std::nullopt;
        // A path that climbs through .. could lead somewhere other than it seems to, so it is
        // refused.
        if (value.find("/../") != std::string_view::npos || value.ends_with("/.."))
            return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string appImageName(std::string_view path) {
    std::string_view base = baseName(path);
    std::string low = toolbox::lowercase(base);
    // The suffix is 9 characters long and is matched in lower case, while base keeps its own
    // capitals.
    if (low.ends_with(".appimage")) base.remove_suffix(9);
    // The name proper ends where a version or machine begins: "Foo-1.2-x86_64".
    for (size_t i = 1; i < base.size(); ++i) {
        if ((base[i] == '-' || base[i] == '_') && i + 1 < base.size()) {
            char next = base[i + 1];
            std::string rest = toolbox::lowercase(base.substr(i + 1));
            if ((next >= '0' && next <= '9') || rest.starts_with("x86") ||
                rest.starts_with("amd64") || rest.starts_with("aarch64") ||
                rest.starts_with("arm") || rest.starts_with("v")) {
                // A v counts as a version only with a digit after it: Foo-v2 becomes Foo, but
                // Foo-viewer is kept whole.
                if (rest.starts_with("v") && !(rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9'))
                    continue;
                base = base.substr(0, i);
                break;
            }
        }
    }
    // A file called just .AppImage has nothing left without its suffix, so its full file name is
    // used.
    return base.empty() ? std::string(baseName(path)) : std::string(base);
}

}  // namespace velko::platform::linux
