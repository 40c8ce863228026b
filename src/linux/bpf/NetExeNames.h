/* The signed executables' file names, as written and as resolved, of the
 * socket iterator's exploiter, and the check of an executable against
 * them. The connection events' hooks keep every exploiter's in one map of
 * their own, which user space fills from this. Included after the kernel
 * types and libbpf's helpers. */
#ifndef BRENQUIL_NETEXENAMES_H
#define BRENQUIL_NETEXENAMES_H

#include "linux/bpf/NetKernelShared.h"

struct
{
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, BRENQUIL_EXE_NAMES_MAX);
    __type(key, struct brenquil_exe_name);
    __type(value, __u8);
} exe_names SEC(".maps");

/* Whether the file name of executable exe (a pointer the verifier knows
 * the type of: it is read with plain loads), read into key (zeroed by the
 * caller), is one of the signed names. */
static __always_inline int signed_name(struct file* exe, struct brenquil_exe_name* key)
{
    const unsigned char* name = exe->f_path.dentry->d_name.name;
    if (bpf_probe_read_kernel_str(key->name, sizeof key->name, name) < 0)
        return 0;
    return bpf_map_lookup_elem(&exe_names, key) != 0;
}

#endif
