// Reading the complete marked lines a log gained: line and chunk boundaries, a file
// that grew or shrank after it was measured, and the marker search itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Agents/LineReader.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// Entries at the same index of lines and offsets describe one line, so a test can find that line
// again in the text it came from.
struct Found {
    std::vector<std::string> lines;
    std::vector<uint64_t> offsets;
    uint64_t consumed = 0;
};

// Writes text to a temporary file and collects what readMarkedLines hands on. The write leaves the
// descriptor at the end of the file, so the reader has to take its position from the argument, not
// from the descriptor.
Found readAll(const std::string& text, uint64_t from, int64_t sizeSkew) {
    // mkstemp writes the chosen name into this array, so it must be writable, and unlink needs the
    // changed text.
    char tmpl[] = "/tmp/velko-lines-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    agents::LineBuffer buffer;
    Found f;
    // The sum is signed so that a negative skew works: the 39 bytes of the three short lines with
    // a skew of -30 give 9, which ends inside the first line's marker.
    const auto size = static_cast<uint64_t>(static_cast<int64_t>(text.size()) + sizeSkew);
    f.consumed = agents::readMarkedLines(fd, from, size, "\"usage\"", buffer,
                                         [&](std::string_view line, uint64_t at, size_t readable) {
                                             EXPECT_GE(readable, line.size() + agents::linePadding);
                                             f.lines.emplace_back(line);
                                             f.offsets.push_back(at);
                                         });
    ::close(fd);
    ::unlink(tmpl);
    return f;
}

TEST(AgentsLineReader, HandsOnEveryCompleteMarkedLineWherePiecesEnd) {
    const std::string a = R"({"n":1,"usage":{}})", b = R"({"n":2})", c = R"({"usage":3})";
    const std::string longText(700 * 1024, 'x');  // longer than one read
    // The marker comes after 716,800 bytes of filler, so searching only the first piece read would
    // miss this line.
    const std::string longLine = R"({"t":")" + longText + R"(","usage":{}})";
    struct Case {
        const char* what;
        std::string text;
        uint64_t from;
        int64_t sizeSkew;  // what the file measured, less its real size
        std::vector<std::string> lines;
        // A position in the file, not a count of bytes read: from offset 19, an 11-byte line and
        // its newline give 31. Unmarked lines are included, an unfinished last line is not.
        uint64_t consumed;
    };
    const std::vector<Case> cases = {
        {"measured right",
         a + "\n" + b + "\n" + c + "\n",
         0,
         0,
         {a, c},
         a.size() + b.size() + c.size() + 3},
        {"grew after it was measured",
         a + "\n" + b + "\n" + c + "\n",
         0,
         -30,
         {a, c},
         a.size() + b.size() + c.size() + 3},
        {"shrank after it was measured", a + "\n", 0, 100, {a}, a.size() + 1},
        {"an unfinished last line waits", a + "\n" + c, 0, 0, {a}, a.size() + 1},
        {"from an offset", a + "\n" + c + "\n", a.size() + 1, 0, {c}, a.size() + c.size() + 2},
        {"no newline at all", c, 0, 0, {}, 0},
        {"a line longer than a read",
         b + "\n" + longLine + "\n" + a + "\n",
         0,
         0,
         {longLine, a},
         b.size() + longLine.size() + a.size() + 3},
        {"the marker right at the start", "\"usage\"\n", 0, 0, {"\"usage\""}, 8},
    };
    for (const Case& c : cases) {
        Found f = readAll(c.text, c.from, c.sizeSkew);
        EXPECT_EQ(f.lines, c.lines) << c.what;
        EXPECT_EQ(f.consumed, c.consumed) << c.what;
        for (size_t i = 0; i < f.lines.size(); ++i)
            EXPECT_EQ(c.text.substr(f.offsets[i], f.lines[i].size()), f.lines[i]) << c.what;
    }
}

TEST(AgentsLineReader, FindsTheMarkerAtEveryPositionAndNothingElse) {
    const std::string marker = "\"usage\"";
    for (size_t len = 0; len < 80; ++len) {
        for (size_t at = 0; at + marker.size() <= len; ++at) {
            // Near misses around it: the marker's outer bytes without its middle.
            std::string text(len, ' ');
            // The decoys go in first, so the marker written next may cut one up but is itself
            // whole.
            for (size_t i = 0; i + 5 <= len; i += 7) text.replace(i, 5, "\"u e\"");
            text.replace(at, marker.size(), marker);
            const char* hit = agents::findMarker(text.data(), text.data() + text.size(), marker);
            const size_t expected = text.find(marker);
            // Stops here on a null result, because the next line subtracts from the pointer.
            ASSERT_NE(hit, nullptr) << len << " " << at;
            EXPECT_EQ(static_cast<size_t>(hit - text.data()), expected) << len << " " << at;
        }
        // With len 0 this also covers an empty range, where both pointers are equal.
        std::string none(len, 'u');
        EXPECT_EQ(agents::findMarker(none.data(), none.data() + none.size(), marker), nullptr);
    }
}

}  // namespace
}  // namespace velko
