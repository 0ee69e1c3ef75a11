// The history commands' reader: a database that is missing or cannot be read through
// is a failure that says which file and why (and, for --json, a document saying so),
// never an empty answer that would pass for "no history".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "HistoryReader.hpp"

namespace velko::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class HistoryReaderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velko-reader-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // What a query through the reader ends in: the failure text ("" when it read
    // through) and what was printed on standard output.
    struct Outcome {
        std::string failure, out;
    };
    Outcome query(const std::string& path, bool json) {
        Outcome o;
        ::testing::internal::CaptureStdout();
        try {
            HistoryReader reader(path, json);
            (void)reader->series(SystemColumn::cpu, HistoryRange::day, 1.7e9);
            reader.check();
        } catch (const Failure& f) {
            o.failure = f.what();
        }
        o.out = ::testing::internal::GetCapturedStdout();
        return o;
    }

    std::string dir;
};

TEST_F(HistoryReaderFiles, UnreadableFilesFailWithTheFileAndTheReason) {
    const std::string missing = dir + "/missing.sqlite";
    const std::string garbage = dir + "/notes.sqlite";
    std::ofstream(garbage) << std::string(4096, 'x');
    struct Case {
        std::string path;
        std::string failure;
        const char* why;
    };
    const Case cases[] = {
        {missing, "Couldn't open the history database at " + missing, nullptr},
        {garbage, "Couldn't read the history database at " + garbage + ": ",
         "file is not a database"},
    };
    for (const auto& c : cases) {
        const Outcome text = query(c.path, false);
        EXPECT_THAT(text.failure, StartsWith(c.failure)) << c.path;
        if (c.why) {
            EXPECT_THAT(text.failure, HasSubstr(c.why)) << c.path;
        }
        EXPECT_EQ(text.out, "") << c.path;

        const Outcome json = query(c.path, true);
        EXPECT_EQ(json.failure, text.failure) << c.path;
        const auto doc = nlohmann::json::parse(json.out);
        EXPECT_EQ(doc.at("available"), false) << c.path;
        EXPECT_EQ(doc.at("reason"), text.failure) << c.path;
    }
    // Reading opens nothing new: the missing file is still missing.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(HistoryReaderFiles, ADatabaseWithoutRowsReadsAsNoHistory) {
    const std::string path = dir + "/history.sqlite";
    { HistoryStore created(path); }
    const Outcome o = query(path, true);
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.out, "");
    HistoryReader reader(path, false);
    EXPECT_EQ(reader.path(), path);
}

}  // namespace
}  // namespace velko::cli
