#pragma once
// A session set by the test: its user, its awake tool, and a record of every quit
// request and signal, none of which reaches a real process.

#include <map>
#include <vector>

#include "platform/Session.hpp"

namespace velko::fakes {

class FakeSession final : public platform::Session {
public:
    uint32_t user = 501;
    std::vector<std::string> dataFolders{"Library", ".Trash"};
    std::optional<platform::AwakeTool> tool;
    std::string quitNote = " It quits like \u2318Q, so it can ask to save.";
    std::map<std::string, bool> quitAnswers;  // bundle identifier → whether the app quits
    std::vector<int32_t> livePids;            // pids a signal reaches

    std::vector<std::string> askedToQuit;
    std::vector<std::pair<int32_t, bool>> signalled;  // pid, force

    uint32_t userId() override { return user; }
    std::vector<std::string> appDataFolders() override { return dataFolders; }
    std::optional<platform::AwakeTool> awakeTool() override { return tool; }
    std::string askToQuitNote() override { return quitNote; }
    bool askToQuit(const std::string& bundleID) override {
        askedToQuit.push_back(bundleID);
        auto it = quitAnswers.find(bundleID);
        return it != quitAnswers.end() && it->second;
    }
    bool endProcess(int32_t pid, bool force) override {
        signalled.emplace_back(pid, force);
        for (int32_t p : livePids)
            if (p == pid) return true;
        return false;
    }
};

}  // namespace velko::fakes
