// The helper built on a machine without the BPF tool chain or kernel type information.
#include "NetCounters.hpp"

namespace velko::helper {

NetCountersStart startNetCounters() {
    return {nullptr,
            "built without BPF support (no clang, bpftool, libbpf or kernel BTF at build time)",
            false};
}

}  // namespace velko::helper
