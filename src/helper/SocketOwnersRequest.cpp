#include "SocketOwnersRequest.hpp"

#include <unordered_set>

#include "velko/FilesPorts.hpp"

namespace velko::helper {

nlohmann::json socketOwnersReply(const nlohmann::json& request) {
    std::unordered_set<uint64_t> wanted;
    const auto inodes = request.find("inodes");
    if (inodes != request.end() && inodes->is_array())
        for (const auto& inode : *inodes) {
            if (wanted.size() == maxOwnerInodes) break;
            if (inode.is_number_unsigned() && inode.get<uint64_t>() != 0)
                wanted.insert(inode.get<uint64_t>());
        }
    nlohmann::json owners = nlohmann::json::array();
    for (auto& holder : FDReader::socketHolders(std::move(wanted)))
        owners.push_back(nlohmann::json{
            {"inode", holder.inode}, {"pid", holder.pid}, {"name", std::move(holder.name)}});
    return nlohmann::json{{"ok", true}, {"owners", std::move(owners)}};
}

}  // namespace velko::helper
