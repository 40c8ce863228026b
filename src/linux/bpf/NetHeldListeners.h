/* The listeners of signed programs that the socket iterators of the host's
 * exploiters read, by network namespace, port and family, each with the
 * exploiters that read it: one map of the host that both kernel programs
 * use (their loaders hand the pinned map in before load). A listener made
 * before the connection events were armed has no socket storage for its
 * accepted connections to copy; the events' hooks find its program here
 * instead, and forget it when it closes. Included after the kernel types
 * and libbpf's helpers. */
#ifndef BRENQUIL_NETHELDLISTENERS_H
#define BRENQUIL_NETHELDLISTENERS_H

#include "linux/bpf/NetKernelShared.h"

struct
{
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, BRENQUIL_HELD_LISTENERS_MAX);
    __type(key, struct brenquil_listener_key);
    __type(value, struct brenquil_listener);
} held_listeners SEC(".maps");

/* The device number as stat(2) shows it, from the kernel's own form. */
static __always_inline __u32 user_dev(__u32 dev)
{
    __u32 major = dev >> 20;
    __u32 minor = dev & 0xfffff;
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

#endif
