/* The few kernel types that the socket iterator and the connection-event
 * programs read, each with only the
 * fields it reads. Every type is marked for relocation, so the loader finds
 * each field where the running kernel's type information puts it: the
 * layout written here is never taken for the kernel's. */
#ifndef BRENQUIL_NETKERNELTYPES_H
#define BRENQUIL_NETKERNELTYPES_H

typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef int __s32;
typedef long long __s64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;

/* The map kinds used, by their numbers in the kernel's interface. */
enum bpf_map_type
{
    BPF_MAP_TYPE_HASH = 1,
    BPF_MAP_TYPE_ARRAY = 2,
    BPF_MAP_TYPE_PERCPU_ARRAY = 6,
    BPF_MAP_TYPE_ARRAY_OF_MAPS = 12,
    BPF_MAP_TYPE_SK_STORAGE = 24,
    BPF_MAP_TYPE_RINGBUF = 27,
};

/* Map flags and helper flags, by their values in the kernel's interface. */
#define BPF_F_NO_PREALLOC (1U << 0)
#define BPF_F_CLONE (1U << 9)
#define BPF_SK_STORAGE_GET_F_CREATE (1ULL << 0)
#define BPF_ANY 0
#define BPF_NOEXIST 1
#define BPF_EXIST 2
#define BPF_RB_AVAIL_DATA 0
#define BPF_RB_RING_SIZE 1

/* The context of the cgroup socket hooks: the start of the interface's
 * struct bpf_sock, whose loads the kernel rewrites (never relocated). */
struct bpf_sock
{
    __u32 bound_dev_if;
    __u32 family;
    __u32 type;
    __u32 protocol;
    __u32 mark;
    __u32 priority;
    __u32 src_ip4;
    __u32 src_ip6[4];
    __u32 src_port;
    __be16 dst_port;
    __u16 padding;
    __u32 dst_ip4;
    __u32 dst_ip6[4];
    __u32 state;
};

/* The numbers of the kernel's interface that the programs compare with. */
#define AF_INET 2
#define AF_INET6 10
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define TCP_SYN_RECV 3
#define TCP_CLOSE 7
#define TCP_LISTEN 10

#define BRENQUIL_RELOCATED __attribute__((preserve_access_index))

struct seq_file;

struct bpf_iter_meta
{
    struct seq_file* seq;
    __u64 session_id;
    __u64 seq_num;
} BRENQUIL_RELOCATED;

struct qstr
{
    const unsigned char* name;
} BRENQUIL_RELOCATED;

struct inode;

struct dentry
{
    struct qstr d_name;
    struct inode* d_inode;
} BRENQUIL_RELOCATED;

struct vfsmount;

struct path
{
    struct vfsmount* mnt;
    struct dentry* dentry;
} BRENQUIL_RELOCATED;

struct super_block
{
    __u32 s_dev;
    unsigned long s_magic;
} BRENQUIL_RELOCATED;

struct inode
{
    unsigned long i_ino;
    unsigned int i_nlink;
    struct super_block* i_sb;
} BRENQUIL_RELOCATED;

struct mnt_namespace;

struct nsproxy
{
    struct mnt_namespace* mnt_ns;
} BRENQUIL_RELOCATED;

struct file
{
    struct path f_path;
    struct inode* f_inode;
    void* private_data;
} BRENQUIL_RELOCATED;

struct fdtable
{
    unsigned int max_fds;
    struct file** fd;
    unsigned long* open_fds;
} BRENQUIL_RELOCATED;

struct files_struct
{
    struct fdtable* fdt;
} BRENQUIL_RELOCATED;

struct mm_struct
{
    struct file* exe_file;
} BRENQUIL_RELOCATED;

struct task_struct
{
    unsigned int flags;
    int pid;
    int tgid;
    struct mm_struct* mm;
    __u64 start_time;
    struct nsproxy* nsproxy;
    struct files_struct* files;
} BRENQUIL_RELOCATED;

struct bpf_iter__task_file
{
    struct bpf_iter_meta* meta;
    struct task_struct* task;
    __u32 fd;
    struct file* file;
} BRENQUIL_RELOCATED;

struct bpf_iter__task
{
    struct bpf_iter_meta* meta;
    struct task_struct* task;
} BRENQUIL_RELOCATED;

struct ns_common
{
    unsigned int inum;
} BRENQUIL_RELOCATED;

struct net
{
    struct ns_common ns;
} BRENQUIL_RELOCATED;

typedef struct
{
    struct net* net;
} possible_net_t;

struct in6_addr
{
    union
    {
        __u8 u6_addr8[16];
    } in6_u;
} BRENQUIL_RELOCATED;

/* The kernel keeps the addresses and ports in unnamed unions; a relocation
 * finds a field by its name through them. */
struct sock_common
{
    __be32 skc_daddr;
    __be32 skc_rcv_saddr;
    __be16 skc_dport;
    __u16 skc_num;
    unsigned short skc_family;
    volatile unsigned char skc_state;
    possible_net_t skc_net;
    struct in6_addr skc_v6_daddr;
    struct in6_addr skc_v6_rcv_saddr;
} BRENQUIL_RELOCATED;

typedef struct
{
    __u32 val;
} kuid_t;

struct sock
{
    struct sock_common __sk_common;
    __u16 sk_type;
    __u16 sk_protocol;
    kuid_t sk_uid;
} BRENQUIL_RELOCATED;

/* The source port stays here when the kernel gives the socket's port back
 * as it closes the connection itself (a reset, a time-out). */
struct inet_sock
{
    __be16 inet_sport;
} BRENQUIL_RELOCATED;

struct socket
{
    struct file* file;
    struct sock* sk;
} BRENQUIL_RELOCATED;

/* The magic number of the sockets' own file system. */
#define SOCKFS_MAGIC 0x534F434BUL

#endif
