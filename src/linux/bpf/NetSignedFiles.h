/* What the socket iterator knows of the signed files beyond their names:
 * its control words and the inode numbers of the signed files, and the
 * check of an executable against them. The connection events' hooks keep
 * the same of every exploiter they serve in maps of their own, which user
 * space fills from these. Included after the kernel types, libbpf's
 * helpers and NetKernelShared.h. */
#ifndef BRENQUIL_NETSIGNEDFILES_H
#define BRENQUIL_NETSIGNEDFILES_H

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

/* Whether user space has put the signed files' inodes in force; while it
 * has not, names alone decide. */
static __always_inline int inodes_in_force(void)
{
    __u32 slot = BRENQUIL_CONTROL_INODES;
    __u64* inodes = bpf_map_lookup_elem(&control, &slot);
    return inodes && *inodes != 0;
}

/* Whether inode number ino is one of the signed files'. */
static __always_inline int signed_inode(__u64 ino)
{
    return bpf_map_lookup_elem(&exe_inodes, &ino) != 0;
}

#endif
