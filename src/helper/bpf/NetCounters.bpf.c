// SPDX-License-Identifier: GPL-2.0
// Bytes each process (and each control group) sends and receives over IPv4 and IPv6
// sockets of every kind: TCP, UDP (QUIC included), raw, ping, SCTP, MPTCP.
//
// The counters are taken at the kernel's sock_send_length and sock_recv_length trace
// points, which every send and receive on a socket passes exactly once (send, sendto,
// sendmsg, write, sendfile and splice into a socket, recv, recvfrom, recvmsg, read,
// io_uring), in the context of the calling task, so the bytes land on the process that
// asked for them. The length is what the protocol really moved (a partial send counts
// what went out; headers are not counted); peeks are left out, since the same bytes are
// read again afterwards. Local (Unix), netlink and packet sockets are not network traffic
// and are not counted.
// The kernel's types come first: the libbpf headers build on them.
// clang-format off
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

#include "NetCountersShared.h"

#define MSG_PEEK 2
#define AF_INET 2
#define AF_INET6 10

char LICENSE[] SEC("license") = "GPL";

// Keyed by tgid. Bounded: the least recently used process gives way when it is full.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, NET_COUNTERS_MAX_PROCESSES);
    __type(key, __u32);
    __type(value, struct net_process_bytes);
} process_bytes SEC(".maps");

// Keyed by the cgroup v2 id (the inode number of the group's folder).
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, NET_COUNTERS_MAX_CGROUPS);
    __type(key, __u64);
    __type(value, struct net_bytes);
} cgroup_bytes SEC(".maps");

static __always_inline void add(struct net_bytes* bytes, __u64 sent, __u64 received) {
    if (sent) __sync_fetch_and_add(&bytes->sent, sent);
    if (received) __sync_fetch_and_add(&bytes->received, received);
}

static __always_inline void count(__u64 sent, __u64 received) {
    const __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    struct task_struct* task = (struct task_struct*)bpf_get_current_task_btf();
    const __u64 start = BPF_CORE_READ(task, group_leader, start_boottime);

    struct net_process_bytes* process = bpf_map_lookup_elem(&process_bytes, &tgid);
    if (process && process->start != start) {
        // A new process under the number of one whose end went unseen.
        bpf_map_delete_elem(&process_bytes, &tgid);
        process = 0;
    }
    if (!process) {
        struct net_process_bytes fresh = {.start = start};
        bpf_map_update_elem(&process_bytes, &tgid, &fresh, BPF_NOEXIST);
        process = bpf_map_lookup_elem(&process_bytes, &tgid);
    }
    if (process) add(&process->bytes, sent, received);

    const __u64 cgroup = bpf_get_current_cgroup_id();
    struct net_bytes* group = bpf_map_lookup_elem(&cgroup_bytes, &cgroup);
    if (!group) {
        struct net_bytes fresh = {};
        bpf_map_update_elem(&cgroup_bytes, &cgroup, &fresh, BPF_NOEXIST);
        group = bpf_map_lookup_elem(&cgroup_bytes, &cgroup);
    }
    if (group) add(group, sent, received);
}

static __always_inline bool isInternet(struct sock* sk) {
    const __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    return family == AF_INET || family == AF_INET6;
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(sent, struct sock* sk, int ret, int flags) {
    if (ret > 0 && isInternet(sk)) count((__u64)ret, 0);
    return 0;
}

SEC("tp_btf/sock_recv_length")
int BPF_PROG(received, struct sock* sk, int ret, int flags) {
    if (ret > 0 && !(flags & MSG_PEEK) && isInternet(sk)) count(0, (__u64)ret);
    return 0;
}

// Kernels before 6.6 have no such trace points: there the same calls are taken where they
// meet their address family, on return from inet_sendmsg / inet6_sendmsg and inet_recvmsg /
// inet6_recvmsg, which only IPv4 and IPv6 sockets reach. The loader picks one of the two
// sets, never both.
SEC("fexit/inet_sendmsg")
int BPF_PROG(inet_sent, struct socket* sock, struct msghdr* msg, size_t size, int ret) {
    if (ret > 0) count((__u64)ret, 0);
    return 0;
}

SEC("fexit/inet6_sendmsg")
int BPF_PROG(inet6_sent, struct socket* sock, struct msghdr* msg, size_t size, int ret) {
    if (ret > 0) count((__u64)ret, 0);
    return 0;
}

SEC("fexit/inet_recvmsg")
int BPF_PROG(inet_received, struct socket* sock, struct msghdr* msg, size_t size, int flags,
             int ret) {
    if (ret > 0 && !(flags & MSG_PEEK)) count(0, (__u64)ret);
    return 0;
}

SEC("fexit/inet6_recvmsg")
int BPF_PROG(inet6_received, struct socket* sock, struct msghdr* msg, size_t size, int flags,
             int ret) {
    if (ret > 0 && !(flags & MSG_PEEK)) count(0, (__u64)ret);
    return 0;
}

// A process's counters go when its last thread ends, so its number starts from zero
// when the kernel gives it to a new process.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(process_exit, struct task_struct* task) {
    if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
    const __u32 tgid = BPF_CORE_READ(task, tgid);
    bpf_map_delete_elem(&process_bytes, &tgid);
    return 0;
}
