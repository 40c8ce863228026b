/* The socket iterator, in two programs. find_signed, run over every task,
 * writes the process id of each process whose executable's file name is
 * one of the signed names: one check per task. read_sockets, run over the
 * open files of one such process (or, where the kernel cannot narrow a
 * file iterator to one process, of every process, then checking the name
 * once per process itself), writes one row for each TCP or UDP socket over
 * IPv4 or IPv6 that is in the kernel's socket tables. The user-space reader
 * makes the exact match. */
#include "linux/bpf/NetKernelTypes.h"
#include "linux/bpf/NetSockRow.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "linux/bpf/NetExeNames.h"
#include "linux/bpf/NetHeldListeners.h"

char LICENSE[] SEC("license") = "GPL";

struct
{
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, BRENQUIL_CONTROL_SLOTS);
    __type(key, __u32);
    __type(value, __u64);
} control SEC(".maps");

/* The inode numbers of the signed files, as stat(2) shows them: a process
 * whose executable is still linked and lives in the reader's mount
 * namespace has one of them when user space can match it. */
struct
{
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, BRENQUIL_EXE_NAMES_MAX);
    __type(key, __u64);
    __type(value, __u8);
} exe_inodes SEC(".maps");

/* The last process decided on this CPU: a fingerprint of the process and
 * of the reading, with the verdict in its lowest bit, in one word so that a
 * reader preempted on the same CPU never sees half of another's entry. */
struct
{
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} last_task SEC(".maps");

static __always_inline __u64 mix(__u64 x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

static __always_inline int signed_task(struct task_struct* task)
{
    struct mm_struct* mm = task->mm;
    if (!mm)
        return 0;
    struct file* exe = mm->exe_file;
    if (!exe)
        return 0;
    struct brenquil_exe_name key = {};
    return signed_name(exe, &key);
}

/* Of a process whose name is signed: whether user space can match it. Its
 * executable is one of the signed files, or no longer linked (replaced on
 * disk: its link then shows the name), or it lives in another mount
 * namespace (its link shows a path there). Names alone decide while user
 * space has set no inodes. */
static __always_inline int exact_task(struct task_struct* task)
{
    __u32 slot = BRENQUIL_CONTROL_INODES;
    __u64* inodes = bpf_map_lookup_elem(&control, &slot);
    if (!inodes || *inodes == 0)
        return 1;
    struct inode* inode = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_inode);
    if (!inode)
        return 1;
    __u64 ino = BPF_CORE_READ(inode, i_ino);
    if (bpf_map_lookup_elem(&exe_inodes, &ino) || BPF_CORE_READ(inode, i_nlink) == 0)
        return 1;
    struct task_struct* reader = bpf_get_current_task_btf();
    __u64 theirs = (__u64)BPF_CORE_READ(task, nsproxy, mnt_ns);
    __u64 ours = (__u64)BPF_CORE_READ(reader, nsproxy, mnt_ns);
    return theirs != ours;
}

/* A listener of a signed program, for the connection events' hooks: the
 * connections it accepts take its program from here when it has no socket
 * storage of its own to give them (it was made before they were armed). */
static __always_inline void note_listener(const struct brenquil_sock_row* row, struct task_struct* task)
{
    struct mm_struct* mm = task->mm;
    if (!mm)
        return;
    struct file* exe = mm->exe_file;
    if (!exe)
        return;
    struct brenquil_listener_key key = {};
    key.netns = (__u32)row->netns;
    key.port = row->local_port;
    key.family = row->family;
    struct brenquil_listener held = {};
    struct inode* inode = exe->f_inode;
    held.exe_ino = inode->i_ino;
    held.exe_dev = user_dev(inode->i_sb->s_dev);
    held.pid = (__u32)task->tgid;
    held.uid = row->uid;
    bpf_probe_read_kernel_str(held.exe_name, sizeof held.exe_name, exe->f_path.dentry->d_name.name);
    bpf_map_update_elem(&held_listeners, &key, &held, BPF_ANY);
}

SEC("iter/task")
int find_signed(struct bpf_iter__task* ctx)
{
    struct task_struct* task = ctx->task;
    if (!task || task->pid != task->tgid || !signed_task(task) || !exact_task(task))
        return 0;
    __u32 pid = (__u32)task->tgid;
    bpf_seq_write(ctx->meta->seq, &pid, sizeof pid);
    return 0;
}

SEC("iter/task_file")
int read_sockets(struct bpf_iter__task_file* ctx)
{
    struct seq_file* seq = ctx->meta->seq;
    struct task_struct* task = ctx->task;
    struct file* file = ctx->file;
    if (!task || !file)
        return 0;
    /* The descriptors of a process are those of its leader's table. */
    if (task->pid != task->tgid)
        return 0;

    __u32 slot = BRENQUIL_CONTROL_RUN;
    __u64* run = bpf_map_lookup_elem(&control, &slot);
    __u32 zero = 0;
    __u64* last = bpf_map_lookup_elem(&last_task, &zero);
    if (!run || !last)
        return 0;
    __u64 print = mix(((__u64)(__u32)task->tgid << 32) ^ mix(task->start_time) ^ mix(*run + 1)) & ~1ULL;
    int verdict;
    if ((*last & ~1ULL) == print)
    {
        verdict = (int)(*last & 1ULL);
    }
    else
    {
        verdict = signed_task(task);
        *last = print | (__u64)verdict;
    }
    if (!verdict)
        return 0;

    struct socket* socket = bpf_sock_from_file(file);
    if (!socket)
        return 0;
    struct sock* sk = socket->sk;
    if (!sk)
        return 0;
    struct brenquil_sock_row row = {};
    row.family = sk->__sk_common.skc_family;
    if (row.family != AF_INET && row.family != AF_INET6)
        return 0;
    __u16 type = sk->sk_type;
    __u16 protocol = sk->sk_protocol;
    row.state = sk->__sk_common.skc_state;
    row.local_port = sk->__sk_common.skc_num;
    /* Only what the kernel's socket tables hold: a TCP socket once it
     * listens or connects, until it is closed; a UDP socket while bound. */
    if (protocol == IPPROTO_TCP && type == SOCK_STREAM)
    {
        if (row.state == TCP_CLOSE)
            return 0;
    }
    else if (protocol == IPPROTO_UDP && type == SOCK_DGRAM)
    {
        if (row.local_port == 0)
            return 0;
    }
    else
    {
        return 0;
    }
    row.protocol = (__u8)protocol;
    row.pid = (__u32)task->tgid;
    row.fd = ctx->fd;
    row.inode = file->f_inode->i_ino;
    row.netns = sk->__sk_common.skc_net.net->ns.inum;
    row.uid = sk->sk_uid.val;
    __be16 dport = sk->__sk_common.skc_dport;
    row.remote_port = (__u16)((dport >> 8) | (dport << 8));
    if (row.family == AF_INET)
    {
        __be32 local = sk->__sk_common.skc_rcv_saddr;
        __be32 remote = sk->__sk_common.skc_daddr;
        __builtin_memcpy(row.local_addr, &local, 4);
        __builtin_memcpy(row.remote_addr, &remote, 4);
    }
    else
    {
        __builtin_memcpy(row.local_addr, sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8, 16);
        __builtin_memcpy(row.remote_addr, sk->__sk_common.skc_v6_daddr.in6_u.u6_addr8, 16);
    }
    if (row.protocol == IPPROTO_TCP && row.state == TCP_LISTEN)
        note_listener(&row, task);
    bpf_seq_write(seq, &row, sizeof row);
    return 0;
}
