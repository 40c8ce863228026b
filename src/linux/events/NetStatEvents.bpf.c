/* The connection events: hooks on the root of the cgroup v2 hierarchy see
 * every TCP and UDP socket over IPv4 or IPv6 that a process makes, in every
 * network namespace. A socket made by a process whose executable's file
 * name is signed (the socket iterator's names, shared) gets storage of its
 * own with its start and what user space matches of the executable, noted
 * while the process still has it; an accepted connection gets a copy of
 * its listener's. When the socket is closed, one event goes into the
 * exploiter's ring; what does not fit is counted, never dropped unsaid.
 * The storage goes with the socket (these hooks may not delete it).
 *
 * The cgroup hooks sit in the path of every socket on the machine: every
 * path of theirs returns 1, which lets the socket be. */
#include "linux/bpf/NetKernelTypes.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "linux/bpf/NetKernelShared.h"
#include "linux/events/NetSockEvent.h"

#include "linux/bpf/NetExeNames.h"
#include "linux/bpf/NetHeldListeners.h"
#include "linux/bpf/NetSignedFiles.h"

#define PF_KTHREAD 0x00200000
#define ALLOW 1

char LICENSE[] SEC("license") = "GPL";

/* The size is set at load. */
struct
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096);
} events SEC(".maps");

struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, BRENQUIL_EVENT_SLOTS);
    __type(key, __u32);
    __type(value, __u64);
} counters SEC(".maps");

/* What a socket carries from its start to its close. */
struct sock_start
{
    __u64 start_ns;
    __u64 exe_ino;
    __u32 exe_dev;
    __u32 pid;
    __u32 uid;
    __u8 last_state; /* before the kernel closed it, when it did */
    __u8 noted;      /* the ends below were noted as the kernel closed it */
    __u8 confirmed;  /* its executable is one of the signed files */
    __u8 reserved;
    __u16 local_port;
    __u16 remote_port;
    __u8 local_addr[16];
    __u8 remote_addr[16];
    char exe_name[BRENQUIL_EXE_NAME_BYTES];
};

struct
{
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct sock_start);
} starts SEC(".maps");

static __always_inline void count_lost(__u8 confirmed)
{
    __u32 slot = confirmed ? BRENQUIL_EVENT_LOST : BRENQUIL_EVENT_LOST_UNCONFIRMED;
    __u64* lost = bpf_map_lookup_elem(&counters, &slot);
    if (lost)
        __sync_fetch_and_add(lost, 1);
}

static __always_inline int tcp_or_udp(__u32 type, __u32 protocol)
{
    return (type == SOCK_STREAM && protocol == IPPROTO_TCP) ||
           (type == SOCK_DGRAM && protocol == IPPROTO_UDP);
}

/* The socket's ends as they are now. A connection the kernel closes gives
 * its port back before the state change is told: the port it was bound to
 * is then read from its source port. */
static __always_inline void read_ends(struct sock* sk, __u16 family, __u16* local_port, __u16* remote_port,
                                      __u8* local_addr, __u8* remote_addr)
{
    *local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
    if (*local_port == 0)
        *local_port = brenquil_host_port(BPF_CORE_READ((struct inet_sock*)sk, inet_sport));
    *remote_port = brenquil_host_port(BPF_CORE_READ(sk, __sk_common.skc_dport));
    if (family == AF_INET)
    {
        __be32 local = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
        __be32 remote = BPF_CORE_READ(sk, __sk_common.skc_daddr);
        __builtin_memcpy(local_addr, &local, 4);
        __builtin_memcpy(remote_addr, &remote, 4);
    }
    else
    {
        bpf_probe_read_kernel(local_addr, 16, &sk->__sk_common.skc_v6_rcv_saddr);
        bpf_probe_read_kernel(remote_addr, 16, &sk->__sk_common.skc_v6_daddr);
    }
}

SEC("cgroup/sock_create")
int note_start(struct bpf_sock* ctx)
{
    if (!tcp_or_udp(ctx->type, ctx->protocol))
        return ALLOW;
    /* Plain loads through the kernel's typed pointers: on this path, taken
     * by every socket of the machine, a helper call per field would cost
     * more than the rest of the check. */
    struct task_struct* task = bpf_get_current_task_btf();
    struct mm_struct* mm = task->mm;
    if (!mm)
        return ALLOW;
    struct file* exe = mm->exe_file;
    if (!exe)
        return ALLOW;
    struct brenquil_exe_name key = {};
    if (!signed_name(exe, &key))
        return ALLOW;
    struct inode* inode = exe->f_inode;
    /* The name is signed; the file too, unless user space has no inodes in
     * force yet (names decide then, as in the iterator). */
    __u8 confirmed = !inodes_in_force() || signed_inode(inode->i_ino);
    struct sock_start* start = bpf_sk_storage_get(&starts, ctx, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!start)
    {
        /* No room for the socket's storage: its close cannot be told. */
        count_lost(confirmed);
        return ALLOW;
    }
    start->confirmed = confirmed;
    start->start_ns = bpf_ktime_get_boot_ns();
    start->exe_ino = inode->i_ino;
    start->exe_dev = user_dev(inode->i_sb->s_dev);
    start->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    start->uid = (__u32)bpf_get_current_uid_gid();
    __builtin_memcpy(start->exe_name, key.name, sizeof key.name);
    return ALLOW;
}

/* The key of a socket's listener, where its ends are now: plain loads, as
 * every connection accepted on the machine comes here. */
static __always_inline struct brenquil_listener_key listener_key(struct sock* sk)
{
    struct brenquil_listener_key key = {};
    key.netns = sk->__sk_common.skc_net.net->ns.inum;
    key.port = sk->__sk_common.skc_num;
    key.family = sk->__sk_common.skc_family;
    return key;
}

/* The same, with checked reads: where the socket is the hook's context,
 * the verifier gives no typed pointer to it. */
static __always_inline struct brenquil_listener_key listener_key_checked(struct sock* sk)
{
    struct brenquil_listener_key key = {};
    key.netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
    key.port = BPF_CORE_READ(sk, __sk_common.skc_num);
    key.family = BPF_CORE_READ(sk, __sk_common.skc_family);
    return key;
}

/* Storage for a connection accepted on a listener of a signed program made
 * before the hooks were armed (it has none to copy), as the socket
 * iterator last read that listener. */
static __always_inline struct sock_start* from_held_listener(struct sock* sk)
{
    struct brenquil_listener_key key = listener_key(sk);
    struct brenquil_listener* held = bpf_map_lookup_elem(&held_listeners, &key);
    if (!held)
        return 0;
    struct sock_start* start = bpf_sk_storage_get(&starts, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!start)
    {
        count_lost(1);
        return 0;
    }
    /* User space matched the listener itself. */
    start->confirmed = 1;
    start->exe_ino = held->exe_ino;
    start->exe_dev = held->exe_dev;
    start->pid = held->pid;
    start->uid = held->uid;
    __builtin_memcpy(start->exe_name, held->exe_name, sizeof start->exe_name);
    return start;
}

/* An accepted connection starts as the kernel clones it from its listener
 * (storage included); the ends of a connection the kernel closes before the
 * process does are noted while it still has them. Every state change of
 * every TCP socket comes here: the states are looked at before the
 * socket's storage. */
SEC("tp_btf/inet_sock_set_state")
int note_state(unsigned long long* ctx)
{
    int oldstate = (int)ctx[1];
    int newstate = (int)ctx[2];
    int accepted = oldstate == TCP_LISTEN && newstate == TCP_SYN_RECV;
    if (!accepted && newstate != TCP_CLOSE)
        return 0;
    struct sock* sk = (struct sock*)ctx[0];
    struct sock_start* start = bpf_sk_storage_get(&starts, sk, 0, 0);
    if (!start && accepted)
        start = from_held_listener(sk);
    if (!start)
        return 0;
    if (accepted)
    {
        start->start_ns = bpf_ktime_get_boot_ns();
        start->noted = 0;
    }
    else
    {
        __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
        start->last_state = (__u8)oldstate;
        read_ends(sk, family, &start->local_port, &start->remote_port, start->local_addr, start->remote_addr);
        start->noted = 1;
    }
    return 0;
}

/* The context is the socket itself: its fields past those of the hook's
 * view are read from there with checked reads, which every kernel with
 * these hooks takes. */
SEC("cgroup/sock_release")
int note_end(struct bpf_sock* ctx)
{
    if (!tcp_or_udp(ctx->type, ctx->protocol))
        return ALLOW;
    struct sock* sk = (struct sock*)ctx;
    struct sock_start* start = bpf_sk_storage_get(&starts, ctx, 0, 0);
    if (!start)
    {
        /* A listener the socket iterator noted is forgotten as it closes. */
        if (ctx->protocol == IPPROTO_TCP && ctx->state == TCP_LISTEN)
        {
            struct brenquil_listener_key key = listener_key_checked(sk);
            bpf_map_delete_elem(&held_listeners, &key);
        }
        return ALLOW;
    }
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    __u8 state = BPF_CORE_READ(sk, __sk_common.skc_state);
    __u16 local_port = 0;
    __u16 remote_port = 0;
    __u8 local_addr[16] = {};
    __u8 remote_addr[16] = {};
    read_ends(sk, family, &local_port, &remote_port, local_addr, remote_addr);
    if (ctx->protocol == IPPROTO_TCP && state == TCP_CLOSE && start->noted)
    {
        state = start->last_state;
        local_port = start->local_port;
        remote_port = start->remote_port;
        __builtin_memcpy(local_addr, start->local_addr, 16);
        __builtin_memcpy(remote_addr, start->remote_addr, 16);
    }
    /* Never in the socket tables (no port; a TCP socket that never
     * listened nor connected): nothing to tell. */
    if (local_port == 0 || (ctx->protocol == IPPROTO_TCP && state == TCP_CLOSE))
        return ALLOW;

    /* A socket not confirmed as a signed file's takes room only while the
     * ring holds less than its share: it never crowds out those that are. */
    if (!start->confirmed && bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >
                                 bpf_ringbuf_query(&events, BPF_RB_RING_SIZE) / BRENQUIL_EVENT_UNCONFIRMED_SHARE)
    {
        count_lost(0);
        return ALLOW;
    }
    struct brenquil_sock_event* event = bpf_ringbuf_reserve(&events, sizeof *event, 0);
    if (!event)
    {
        count_lost(start->confirmed);
        return ALLOW;
    }
    event->start_ns = start->start_ns;
    event->end_ns = bpf_ktime_get_boot_ns();
    event->netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
    event->exe_ino = start->exe_ino;
    event->exe_dev = start->exe_dev;
    /* The closer holds the socket; a process that exits without closing
     * still closes it as itself. Only a close the kernel defers to one of
     * its threads leaves the maker's. */
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    if (BPF_CORE_READ(task, flags) & PF_KTHREAD)
    {
        event->pid = start->pid;
        event->uid = start->uid;
    }
    else
    {
        event->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
        event->uid = (__u32)bpf_get_current_uid_gid();
    }
    event->family = family;
    event->protocol = (__u8)ctx->protocol;
    event->state = state;
    event->local_port = local_port;
    event->remote_port = remote_port;
    event->reserved = 0;
    __builtin_memcpy(event->local_addr, local_addr, 16);
    __builtin_memcpy(event->remote_addr, remote_addr, 16);
    __builtin_memcpy(event->exe_name, start->exe_name, sizeof event->exe_name);
    bpf_ringbuf_submit(event, 0);
    return ALLOW;
}
