/* The socket iterator, in four programs. read_signed, run over every
 * task, walks the descriptor table of each process whose executable's file
 * name is one of the signed names (one check per task) and writes one row
 * for each TCP or UDP socket over IPv4 or IPv6 that is in the kernel's
 * socket tables; it reads through typed pointers (6.2), and
 * read_signed_checked, the same walk with checked reads, stands in for it
 * on a kernel that cannot. Where a kernel cannot walk (a loop helper of 5.17),
 * find_signed writes the process ids that pass the same check and
 * read_sockets, run over the open files of one such process (or, where the
 * kernel cannot narrow a file iterator to one process, of every process,
 * then checking the name once per process itself), writes the rows. The
 * user-space reader makes the exact match. */
#include "linux/bpf/NetKernelTypes.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "linux/bpf/NetKernelShared.h"
#include "linux/iter/NetSockRow.h"

#include "linux/bpf/NetExeNames.h"
#include "linux/bpf/NetSignedFiles.h"
#include "linux/bpf/NetHeldListeners.h"
#include "linux/iter/NetSockFields.h"

char LICENSE[] SEC("license") = "GPL";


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
    if (!inodes_in_force())
        return 1;
    struct inode* inode = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_inode);
    if (!inode)
        return 1;
    if (signed_inode(BPF_CORE_READ(inode, i_ino)) || BPF_CORE_READ(inode, i_nlink) == 0)
        return 1;
    struct task_struct* reader = bpf_get_current_task_btf();
    __u64 theirs = (__u64)BPF_CORE_READ(task, nsproxy, mnt_ns);
    __u64 ours = (__u64)BPF_CORE_READ(reader, nsproxy, mnt_ns);
    return theirs != ours;
}

/* A listener of a signed program, for the connection events' hooks: the
 * connections it accepts take its program from here when it has no socket
 * storage of its own to give them (it was made before they were armed).
 * The host's listeners are one map; this iterator's exploiter is told by
 * its slot in the hooks, which user space keeps in a control word (none:
 * no events, nothing noted). The slot's bit is only ever added, by this
 * exploiter's runs alone, which take turns: an add is an or. */
static __always_inline void note_listener(const struct brenquil_sock_row* row, struct task_struct* task)
{
    __u32 slot = BRENQUIL_CONTROL_EVENTS_SLOT;
    __u64* member = bpf_map_lookup_elem(&control, &slot);
    if (!member || *member == 0 || *member > BRENQUIL_EVENTS_MEMBERS)
        return;
    __u64 bit = 1ULL << (*member - 1);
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
    held.members = bit;
    bpf_probe_read_kernel_str(held.exe_name, sizeof held.exe_name, exe->f_path.dentry->d_name.name);
    struct brenquil_listener* seen = bpf_map_lookup_elem(&held_listeners, &key);
    /* Another program's, left from a time no hooks watched it close: this
     * one's in its place, for this exploiter alone (the others' iterators
     * add theirs again). */
    if (seen && (seen->exe_ino != held.exe_ino || seen->exe_dev != held.exe_dev))
    {
        bpf_map_update_elem(&held_listeners, &key, &held, BPF_EXIST);
        return;
    }
    if (!seen)
    {
        if (bpf_map_update_elem(&held_listeners, &key, &held, BPF_NOEXIST) == 0)
            return;
        seen = bpf_map_lookup_elem(&held_listeners, &key);
        if (!seen)
            return;
    }
    if (!(seen->members & bit))
        __sync_fetch_and_add(&seen->members, bit);
}

/* The executable a process runs, for its rows: read once per process. */
struct exe_ident
{
    __u64 path;
    __u64 ino;
    __u32 dev;
};

/* The path is the mount and directory entry that the process's executable
 * link shows, as their addresses mixed: user space compares them, never
 * follows them. */
static __always_inline void read_exe(struct task_struct* task, struct exe_ident* exe)
{
    struct file* file = BPF_CORE_READ(task, mm, exe_file);
    if (!file)
        return;
    __u64 mnt = (__u64)BPF_CORE_READ(file, f_path.mnt);
    __u64 dentry = (__u64)BPF_CORE_READ(file, f_path.dentry);
    exe->path = mix(mnt ^ mix(dentry)) | 1;
    exe->ino = BPF_CORE_READ(file, f_inode, i_ino);
    exe->dev = user_dev(BPF_CORE_READ(file, f_inode, i_sb, s_dev));
}

/* The row of one socket of task at descriptor fd, its socket's part put in
 * already. */
static __always_inline void write_row(struct seq_file* seq, struct task_struct* task, const struct exe_ident* exe,
                                      __u32 fd, __u64 ino, struct brenquil_sock_row* row)
{
    row->pid = (__u32)task->tgid;
    row->fd = fd;
    row->inode = ino;
    row->exe = exe->path;
    row->exe_ino = exe->ino;
    row->exe_dev = exe->dev;
    if (row->protocol == IPPROTO_TCP && row->state == TCP_LISTEN)
        note_listener(row, task);
    bpf_seq_write(seq, row, sizeof *row);
}

/* The walk of one process's descriptor table: its open descriptors a word
 * of the table's bitmap at a time. */
struct fd_walk
{
    struct seq_file* seq;
    struct task_struct* task;
    struct exe_ident exe;
    struct file** fds;
    unsigned long* open;
    unsigned long word;
    __u32 base;
    /* A sum of what the passes load ahead, kept so that the loads are. */
    __u64 touched;
};

/* Descriptor fd's file as the table holds it now. */
static __always_inline struct file* slot_file(const struct fd_walk* walk, __u32 fd)
{
    struct file* file = 0;
    if (bpf_probe_read_kernel(&file, sizeof file, walk->fds + fd) != 0)
        return 0;
    return file;
}

/* Typed walks take a word's descriptors a group at a time, in passes over
 * the group: a socket's fields lie behind a chain of pointers (file, inode,
 * socket, sock) that are rarely in the cache, and a pass loads the next
 * link of every descriptor of the group before any is used, so that their
 * misses overlap instead of following one another. */
#define WALK_GROUP 4

/* The WALK_GROUP descriptors from base + WALK_GROUP * group, when the word
 * has one of them open: of each whose file is a socket's own (on the
 * sockets' file system, the socket pointing back at it), the row. The
 * descriptor may have been closed and its file used again since it was
 * read: a row stands only if the table still holds that file after the
 * socket was read. A load through a typed pointer that fails (as through
 * the empty slot of a closed descriptor) gives 0. */
static long walk_group(__u64 group, void* data)
{
    struct fd_walk* walk = data;
    if (!((walk->word >> (group * WALK_GROUP)) & ((1UL << WALK_GROUP) - 1)))
        return 0;
    __u32 first = walk->base + (__u32)group * WALK_GROUP;
    __u64 files[WALK_GROUP];
    if (bpf_probe_read_kernel(files, sizeof files, walk->fds + first) != 0)
        return 0;
    /* The files' first lines; then their inodes' file systems and the
     * sockets with the lines of their socks that a row reads. */
#pragma unroll
    for (int i = 0; i < WALK_GROUP; i++)
    {
        struct file* file = bpf_rdonly_cast((void*)files[i], bpf_core_type_id_kernel(struct file));
        walk->touched += (__u64)file->private_data;
    }
    __u64 sockets[WALK_GROUP];
#pragma unroll
    for (int i = 0; i < WALK_GROUP; i++)
    {
        struct file* file = bpf_rdonly_cast((void*)files[i], bpf_core_type_id_kernel(struct file));
        struct inode* inode = file->f_inode;
        __u64 socket = 0;
        if (files[i] && inode->i_sb->s_magic == SOCKFS_MAGIC)
            socket = (__u64)file->private_data;
        struct socket* s = bpf_rdonly_cast((void*)socket, bpf_core_type_id_kernel(struct socket));
        struct sock* sk = s->sk;
        walk->touched += inode->i_ino + sk->__sk_common.skc_family +
                         sk->__sk_common.skc_v6_daddr.in6_u.u6_addr8[15] + sk->sk_type;
        sockets[i] = socket && (__u64)s->file == files[i] ? socket : 0;
    }
#pragma unroll
    for (int i = 0; i < WALK_GROUP; i++)
    {
        if (!sockets[i])
            continue;
        struct socket* s = bpf_rdonly_cast((void*)sockets[i], bpf_core_type_id_kernel(struct socket));
        struct sock* sk = s->sk;
        struct brenquil_sock_row row = {};
        if (!sk || !load_fields(sk, &row))
            continue;
        struct file* file = bpf_rdonly_cast((void*)files[i], bpf_core_type_id_kernel(struct file));
        __u64 ino = file->f_inode->i_ino;
        if ((__u64)slot_file(walk, first + i) != files[i])
            continue;
        write_row(walk->seq, walk->task, &walk->exe, first + i, ino, &row);
    }
    return 0;
}

/* The same one descriptor at a time with checked reads, for a kernel that
 * cannot type a pointer: descriptor base + bit, when the word has it open. */
static long walk_fd_checked(__u64 bit, void* data)
{
    struct fd_walk* walk = data;
    if (!((walk->word >> bit) & 1))
        return 0;
    __u32 fd = walk->base + (__u32)bit;
    struct file* file = slot_file(walk, fd);
    if (!file)
        return 0;
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    if (!inode || BPF_CORE_READ(inode, i_sb, s_magic) != SOCKFS_MAGIC)
        return 0;
    struct socket* socket = BPF_CORE_READ(file, private_data);
    if (!socket || BPF_CORE_READ(socket, file) != file)
        return 0;
    struct sock* sk = BPF_CORE_READ(socket, sk);
    struct brenquil_sock_row row = {};
    if (!sk || !probe_fields(sk, &row))
        return 0;
    if (slot_file(walk, fd) != file)
        return 0;
    write_row(walk->seq, walk->task, &walk->exe, fd, BPF_CORE_READ(inode, i_ino), &row);
    return 0;
}

/* The open descriptors of a table, counted up to one more than a walk
 * takes: a walk writes at most one row per open descriptor, and all of a
 * process's rows must fit the kernel's buffer for one object. */
struct open_count
{
    unsigned long* open;
    __u32 descriptors;
};

/* Where the count starts: always 0, but from a global the verifier cannot
 * know, so that it never takes a bound of the count that holds only for a
 * loop callback run once (as the 6.1 verifier does) and folds away the
 * branch for a process past it. */
__u32 open_count_start = 0;

static long count_word(__u64 index, void* data)
{
    struct open_count* count = data;
    unsigned long word = 0;
    if (bpf_probe_read_kernel(&word, sizeof word, count->open + index) == 0)
        count->descriptors += (__u32)__builtin_popcountl(word);
    return count->descriptors > BRENQUIL_WALK_ROWS;
}

/* Takes word index of the open-descriptor bitmap into walk; false when it
 * has none open. */
static __always_inline int take_word(__u64 index, struct fd_walk* walk)
{
    unsigned long word = 0;
    if (bpf_probe_read_kernel(&word, sizeof word, walk->open + index) != 0 || !word)
        return 0;
    walk->word = word;
    walk->base = (__u32)index * 64;
    return 1;
}

static long walk_word(__u64 index, void* data)
{
    if (take_word(index, data))
        bpf_loop(64 / WALK_GROUP, walk_group, data, 0);
    return 0;
}

static long walk_word_checked(__u64 index, void* data)
{
    if (take_word(index, data))
        bpf_loop(64, walk_fd_checked, data, 0);
    return 0;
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
    if (!load_fields(sk, &row))
        return 0;
    /* Read process by process, a process's rows come in one run: its
     * executable is looked up once all the same, and not named here,
     * which would cost every row. */
    struct exe_ident exe = {};
    write_row(seq, task, &exe, ctx->fd, file->f_inode->i_ino, &row);
    return 0;
}

/* The row that names a process the walk leaves to be read by itself; a
 * function of its own, so that its row takes no room on the stack of the
 * walk, whose calls the kernel bounds. */
static __noinline int write_alone(struct seq_file* seq, __u32 pid)
{
    struct brenquil_sock_row alone = {};
    alone.family = BRENQUIL_ROW_ALONE;
    alone.pid = pid;
    bpf_seq_write(seq, &alone, sizeof alone);
    return 0;
}

/* The walk of a signed process's descriptor table, a word at a time. */
static __always_inline int walk_signed(struct bpf_iter__task* ctx, long (*walk_word)(__u64, void*))
{
    struct task_struct* task = ctx->task;
    /* The descriptors of a process are those of its leader's table. */
    if (!task || task->pid != task->tgid || !signed_task(task) || !exact_task(task))
        return 0;
    struct files_struct* files = task->files;
    if (!files)
        return 0;
    struct fdtable* table = BPF_CORE_READ(files, fdt);
    if (!table)
        return 0;
    struct fd_walk walk = {};
    walk.seq = ctx->meta->seq;
    walk.task = task;
    walk.fds = BPF_CORE_READ(table, fd);
    walk.open = BPF_CORE_READ(table, open_fds);
    unsigned int words = (BPF_CORE_READ(table, max_fds) + 63) / 64;
    struct open_count count = {walk.open, open_count_start};
    bpf_loop(words, count_word, &count, 0);
    if (count.descriptors > BRENQUIL_WALK_ROWS)
        return write_alone(walk.seq, (__u32)task->tgid);
    read_exe(task, &walk.exe);
    bpf_loop(words, walk_word, &walk, 0);
    return 0;
}

SEC("iter/task")
int read_signed(struct bpf_iter__task* ctx)
{
    return walk_signed(ctx, walk_word);
}

SEC("iter/task")
int read_signed_checked(struct bpf_iter__task* ctx)
{
    return walk_signed(ctx, walk_word_checked);
}
