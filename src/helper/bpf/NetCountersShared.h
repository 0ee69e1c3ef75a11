// The layout of the network counters' maps, shared by the kernel program and the helper.
#ifndef VELKO_NET_COUNTERS_SHARED_H
#define VELKO_NET_COUNTERS_SHARED_H

#define NET_COUNTERS_MAX_PROCESSES 16384
#define NET_COUNTERS_MAX_CGROUPS 4096

struct net_bytes {
    __u64 sent;
    __u64 received;
};

struct net_process_bytes {
    __u64 start;  // the process's start, boot-time nanoseconds: tells a reused pid apart
    struct net_bytes bytes;
};

#endif
