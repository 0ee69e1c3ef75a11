#include "SocketOwnersRequest.hpp"

#include <unordered_set>

#include "platform/System.hpp"

namespace velko::helper {

nlohmann::json socketOwnersReply(const nlohmann::json& request) {
    std::unordered_set<uint64_t> wanted;
    const auto inodes = request.find("inodes");
    if (inodes != request.end() && inodes->is_array())
        for (const auto& inode : *inodes) {
            if (wanted.size() == maxOwnerInodes) break;
            if (inode.is_number_unsigned() && inode.get<uint64_t>() != 0) wanted.insert(inode.get<uint64_t>());
        }
    nlohmann::json owners = nlohmann::json::array();
    auto& sys = platform::system();
    if (!wanted.empty()) {
        auto scan = sys.descriptors->beginScan();
        for (int32_t pid : sys.processes->listAllPids()) {
            auto list = scan->list(pid);
            if (!list) continue;
            for (const auto& d : *list) {
                if (d.kind != platform::DescriptorKind::socket) continue;
                auto info = scan->socketInfo(pid, d.fd);
                if (!info || !wanted.erase(info->inode)) continue;
                owners.push_back(nlohmann::json{{"inode", info->inode},
                                                {"pid", pid},
                                                {"name", sys.processes->processName(pid).value_or("")}});
            }
            if (wanted.empty()) break;
        }
    }
    return nlohmann::json{{"ok", true}, {"owners", std::move(owners)}};
}

}  // namespace velko::helper
