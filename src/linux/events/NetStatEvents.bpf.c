/* The connection events: hooks on the root of the cgroup v2 hierarchy see
 * every TCP and UDP socket over IPv4 or IPv6 that a process makes, in every
 * network namespace. One set of them serves every exploiter of the host
 * that has events on, each in a slot of its own (a member): one lookup of
 * the executable's file name tells which members sign it. A socket of a
 * signed program gets storage of its own with its start, those members and
 * what user space matches of the executable, noted while the process still
 * has it; an accepted connection gets a copy of its listener's. When the
 * socket is closed, one event goes into the ring of each of its members;
 * what does not fit is counted, never dropped unsaid. The storage goes with
 * the socket (these hooks may not delete it).
 *
 * The cgroup hooks sit in the path of every socket on the machine: every
 * path of theirs returns 1, which lets the socket be. */
#include "linux/bpf/NetKernelTypes.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "linux/bpf/NetKernelShared.h"
#include "linux/events/NetSockEvent.h"

#include "linux/bpf/NetHeldListeners.h"

#define PF_KTHREAD 0x00200000
#define ALLOW 1

char LICENSE[] SEC("license") = "GPL";

/* The members' signed names and files, each with the members that sign it
 * (bit n: slot n), as user space keeps them from their iterators'. */
struct
{
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, BRENQUIL_EXE_NAMES_MAX);
    __type(key, struct brenquil_exe_name);
    __type(value, __u64);
} member_names SEC(".maps");

struct
{
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, BRENQUIL_EXE_NAMES_MAX);
    __type(key, __u64);
    __type(value, __u64);
} member_inodes SEC(".maps");

/* The members whose signed files' inodes are in force (the others' names
 * alone decide, as in their iterators), and the version of the programs. */
struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, BRENQUIL_SHARED_SLOTS);
    __type(key, __u32);
    __type(value, __u64);
} member_control SEC(".maps");

/* Each member's ring and counters, by slot; user space puts them in and
 * takes them out. The size of a ring is its member's. */
struct ring
{
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096);
};

struct counters
{
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, BRENQUIL_EVENT_SLOTS);
    __type(key, __u32);
    __type(value, __u64);
};

struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, BRENQUIL_EVENTS_MEMBERS);
    __type(key, __u32);
    __array(values, struct ring);
} member_rings SEC(".maps");

struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, BRENQUIL_EVENTS_MEMBERS);
    __type(key, __u32);
    __array(values, struct counters);
} member_counters SEC(".maps");

/* What a socket carries from its start to its close. */
struct sock_start
{
    __u64 start_ns;
    __u64 exe_ino;
    __u64 members;   /* the members it concerns */
    __u64 confirmed; /* those of them that its executable is a signed file of */
    __u32 exe_dev;
    __u32 pid;
    __u32 uid;
    __u8 last_state; /* before the kernel closed it, when it did */
    __u8 noted;      /* the ends below were noted as the kernel closed it */
    __u16 local_port;
    __u16 remote_port;
    __u16 reserved;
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

/* One more event of the member in slot that did not fit, as confirmed or
 * not. */
static __always_inline void count_lost(__u32 slot, int confirmed)
{
    void* counters = bpf_map_lookup_elem(&member_counters, &slot);
    if (!counters)
        return;
    __u32 index = confirmed ? BRENQUIL_EVENT_LOST : BRENQUIL_EVENT_LOST_UNCONFIRMED;
    __u64* lost = bpf_map_lookup_elem(counters, &index);
    if (lost)
        __sync_fetch_and_add(lost, 1);
}

/* The same for every member of a socket whose storage could not be had. */
static __always_inline void count_lost_all(__u64 members, __u64 confirmed)
{
    for (__u32 slot = 0; slot < BRENQUIL_EVENTS_MEMBERS; ++slot)
        if (members & (1ULL << slot))
            count_lost(slot, (confirmed >> slot) & 1);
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
    if (bpf_probe_read_kernel_str(key.name, sizeof key.name, exe->f_path.dentry->d_name.name) < 0)
        return ALLOW;
    __u64* named = bpf_map_lookup_elem(&member_names, &key);
    if (!named || *named == 0)
        return ALLOW;
    __u64 members = *named;
    struct inode* inode = exe->f_inode;
    /* The name is signed; the file too for the members whose inodes are
     * in force and have it, and for those whose names alone decide. */
    __u64 ino = inode->i_ino;
    __u32 slot = BRENQUIL_SHARED_IN_FORCE;
    __u64* in_force = bpf_map_lookup_elem(&member_control, &slot);
    __u64* signed_by = bpf_map_lookup_elem(&member_inodes, &ino);
    __u64 confirmed = members & ~(in_force ? *in_force : 0);
    if (signed_by)
        confirmed |= members & *signed_by;
    struct sock_start* start = bpf_sk_storage_get(&starts, ctx, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!start)
    {
        /* No room for the socket's storage: its close cannot be told. */
        count_lost_all(members, confirmed);
        return ALLOW;
    }
    start->members = members;
    start->confirmed = confirmed;
    start->start_ns = bpf_ktime_get_boot_ns();
    start->exe_ino = ino;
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
        count_lost_all(held->members, held->members);
        return 0;
    }
    /* User space matched the listener itself, for each member that read it. */
    start->members = held->members;
    start->confirmed = held->members;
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

/* The event into the ring of the member in slot, which its executable is a
 * signed file of when sure. A function of its own: the walk of the slots
 * keeps its counter in a register through the call, where a verifier sees
 * it grow (one that meets it in memory may take the walk for endless). */
static __noinline void tell(__u32 slot, const struct brenquil_sock_event* event, int sure)
{
    __u32 key = slot;
    void* ring = bpf_map_lookup_elem(&member_rings, &key);
    if (!ring)
        return;
    /* A socket not confirmed as a signed file's takes room only while the
     * ring holds less than its share: it never crowds out those that are. */
    if (!sure && bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA) >
                     bpf_ringbuf_query(ring, BPF_RB_RING_SIZE) / BRENQUIL_EVENT_UNCONFIRMED_SHARE)
    {
        count_lost(key, 0);
        return;
    }
    if (bpf_ringbuf_output(ring, (void*)event, sizeof *event, 0) != 0)
        count_lost(key, sure);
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

    struct brenquil_sock_event event = {};
    event.start_ns = start->start_ns;
    event.end_ns = bpf_ktime_get_boot_ns();
    event.netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
    event.exe_ino = start->exe_ino;
    event.exe_dev = start->exe_dev;
    /* The closer holds the socket; a process that exits without closing
     * still closes it as itself. Only a close the kernel defers to one of
     * its threads leaves the maker's. */
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    if (BPF_CORE_READ(task, flags) & PF_KTHREAD)
    {
        event.pid = start->pid;
        event.uid = start->uid;
    }
    else
    {
        event.pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
        event.uid = (__u32)bpf_get_current_uid_gid();
    }
    event.family = family;
    event.protocol = (__u8)ctx->protocol;
    event.state = state;
    event.local_port = local_port;
    event.remote_port = remote_port;
    __builtin_memcpy(event.local_addr, local_addr, 16);
    __builtin_memcpy(event.remote_addr, remote_addr, 16);
    __builtin_memcpy(event.exe_name, start->exe_name, sizeof event.exe_name);

    const __u64 members = start->members;
    const __u64 confirmed = start->confirmed;
    for (__u32 slot = 0; slot < BRENQUIL_EVENTS_MEMBERS; ++slot)
        if (members & (1ULL << slot))
            tell(slot, &event, (confirmed >> slot) & 1);
    return ALLOW;
}
