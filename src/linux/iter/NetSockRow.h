/* One socket as the kernel iterator hands it to user space: a fixed-size
 * row, shared by the kernel program and its reader, so both see one
 * layout. Addresses in network byte order, ports in host order. */
#ifndef BRENQUIL_NETSOCKROW_H
#define BRENQUIL_NETSOCKROW_H

#include "linux/bpf/NetKernelShared.h"

/* The version of the kernel objects' layout: rows, maps and the names'
 * form. The pins carry it mixed with a stamp of the compiled program, and
 * pins of another are made again. */
#define BRENQUIL_SOCK_ITER_VERSION 5

/* The descriptor walk writes the rows of a process in one go, which must
 * fit the kernel's buffer for one object (8 pages of 4 KiB): it walks a
 * process of at most this many open descriptors (a row each at the most),
 * and for any other writes one row of family BRENQUIL_ROW_ALONE naming it,
 * for user space to read through an iterator over that process's files. */
#define BRENQUIL_ITER_OBJECT_BYTES 32768 /* 8 pages of 4 KiB */
#define BRENQUIL_WALK_ROWS 372
#define BRENQUIL_ROW_ALONE 0

struct brenquil_sock_row
{
    BRENQUIL_U64 inode; /* of the socket */
    BRENQUIL_U64 netns; /* the inode of the socket's network namespace */
    /* The holder's executable as it runs it, from the descriptor walk:
     * exe names the path (mount and directory entry, mixed), equal for
     * processes whose executable links read alike, 0 where not named;
     * exe_ino and exe_dev (as stat(2) shows them) the file. */
    BRENQUIL_U64 exe;
    BRENQUIL_U64 exe_ino;
    BRENQUIL_U32 pid; /* of the holding process */
    BRENQUIL_U32 fd;
    BRENQUIL_U32 uid; /* of the socket */
    BRENQUIL_U16 family;
    BRENQUIL_U8 protocol; /* IPPROTO_TCP or IPPROTO_UDP */
    BRENQUIL_U8 state;
    BRENQUIL_U16 local_port;
    BRENQUIL_U16 remote_port;
    BRENQUIL_U32 exe_dev;
    BRENQUIL_U8 local_addr[16]; /* the first 4 bytes for IPv4 */
    BRENQUIL_U8 remote_addr[16];
};
/* The kernel writes the row as it is laid out here, without padding. */
BRENQUIL_LAYOUT(sizeof(struct brenquil_sock_row) == 88, "a row is the kernel program's");
BRENQUIL_LAYOUT(BRENQUIL_OFFSET(struct brenquil_sock_row, family) == 44, "a row is the kernel program's");
BRENQUIL_LAYOUT(BRENQUIL_OFFSET(struct brenquil_sock_row, exe_dev) == 52, "a row is the kernel program's");
BRENQUIL_LAYOUT(BRENQUIL_OFFSET(struct brenquil_sock_row, local_addr) == 56, "a row is the kernel program's");
BRENQUIL_LAYOUT(BRENQUIL_WALK_ROWS * sizeof(struct brenquil_sock_row) <= BRENQUIL_ITER_OBJECT_BYTES &&
                    (BRENQUIL_WALK_ROWS + 1) * sizeof(struct brenquil_sock_row) > BRENQUIL_ITER_OBJECT_BYTES,
                "a walked process's rows fill at most the kernel's buffer for one object");

#endif
