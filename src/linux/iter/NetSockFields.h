/* What a row takes of a socket, read straight into the row: plain loads
 * for a socket the kernel handed over or one reached through typed
 * pointers, checked reads for one found by an address alone. Included
 * after the kernel types and libbpf's helpers. */
#ifndef BRENQUIL_NETSOCKFIELDS_H
#define BRENQUIL_NETSOCKFIELDS_H

#include "linux/iter/NetSockRow.h"

/* Whether a socket is one the kernel's socket tables hold: a TCP socket
 * once it listens or connects, until it is closed; a UDP socket while
 * bound; over IPv4 or IPv6. */
static __always_inline int in_tables(__u16 family, __u16 type, __u16 protocol, __u8 state, __u16 num)
{
    if (family != AF_INET && family != AF_INET6)
        return 0;
    if (protocol == IPPROTO_TCP && type == SOCK_STREAM)
        return state != TCP_CLOSE;
    if (protocol == IPPROTO_UDP && type == SOCK_DGRAM)
        return num != 0;
    return 0;
}

/* A socket's part of its row, when the socket is in the tables: plain
 * loads, of a socket the kernel handed over or through a typed pointer.
 * Zero, the row not to be used, otherwise. */
static __always_inline int load_fields(struct sock* sk, struct brenquil_sock_row* row)
{
    __u16 family = sk->__sk_common.skc_family;
    __u8 state = sk->__sk_common.skc_state;
    __u16 num = sk->__sk_common.skc_num;
    __u16 protocol = sk->sk_protocol;
    if (!in_tables(family, sk->sk_type, protocol, state, num))
        return 0;
    row->family = family;
    row->protocol = (__u8)protocol;
    row->state = state;
    row->local_port = num;
    row->remote_port = brenquil_host_port(sk->__sk_common.skc_dport);
    if (family == AF_INET)
    {
        __be32 local = sk->__sk_common.skc_rcv_saddr;
        __be32 remote = sk->__sk_common.skc_daddr;
        __builtin_memcpy(row->local_addr, &local, 4);
        __builtin_memcpy(row->remote_addr, &remote, 4);
    }
    else
    {
        __builtin_memcpy(row->local_addr, sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8, 16);
        __builtin_memcpy(row->remote_addr, sk->__sk_common.skc_v6_daddr.in6_u.u6_addr8, 16);
    }
    row->netns = sk->__sk_common.skc_net.net->ns.inum;
    row->uid = sk->sk_uid.val;
    return 1;
}

/* The same of a socket found by an address alone: checked reads. */
static __always_inline int probe_fields(struct sock* sk, struct brenquil_sock_row* row)
{
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    __u8 state = BPF_CORE_READ(sk, __sk_common.skc_state);
    __u16 num = BPF_CORE_READ(sk, __sk_common.skc_num);
    __u16 protocol = BPF_CORE_READ(sk, sk_protocol);
    if (!in_tables(family, BPF_CORE_READ(sk, sk_type), protocol, state, num))
        return 0;
    row->family = family;
    row->protocol = (__u8)protocol;
    row->state = state;
    row->local_port = num;
    row->remote_port = brenquil_host_port(BPF_CORE_READ(sk, __sk_common.skc_dport));
    if (family == AF_INET)
    {
        __be32 local = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
        __be32 remote = BPF_CORE_READ(sk, __sk_common.skc_daddr);
        __builtin_memcpy(row->local_addr, &local, 4);
        __builtin_memcpy(row->remote_addr, &remote, 4);
    }
    else
    {
        BPF_CORE_READ_INTO(&row->local_addr, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
        BPF_CORE_READ_INTO(&row->remote_addr, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr8);
    }
    row->netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
    row->uid = BPF_CORE_READ(sk, sk_uid.val);
    return 1;
}

#endif
