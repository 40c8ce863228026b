/* One closed socket as the connection-event programs hand it to user space
 * through the exploiter's ring: a fixed-size event, shared by the kernel
 * programs and their reader, so both see one layout. Addresses in network
 * byte order, ports in host order, times in nanoseconds of the boot-time
 * clock (CLOCK_BOOTTIME: it keeps counting through a suspend). */
#ifndef BRENQUIL_NETSOCKEVENT_H
#define BRENQUIL_NETSOCKEVENT_H

#include "linux/bpf/NetSockRow.h"

#ifdef __cplusplus
#include <cstdint>
#define BRENQUIL_U8 std::uint8_t
#define BRENQUIL_U16 std::uint16_t
#define BRENQUIL_U32 std::uint32_t
#define BRENQUIL_U64 std::uint64_t
#else
#define BRENQUIL_U8 __u8
#define BRENQUIL_U16 __u16
#define BRENQUIL_U32 __u32
#define BRENQUIL_U64 __u64
#endif

/* The version of the event programs' layout: events, storage and counters.
 * The pins carry it mixed with a stamp of the compiled program. */
#define BRENQUIL_SOCK_EVENT_VERSION 2

/* The places of the counters array. The kernel only ever adds to LOST;
 * the drain keeps in LOST_READ what it last handed on, so a count is read
 * and taken as read in one step of the only writer of LOST_READ. */
#define BRENQUIL_EVENT_LOST 0      /* events not written: the ring was full, or no storage */
#define BRENQUIL_EVENT_LOST_READ 1 /* LOST as the last drain read it */
#define BRENQUIL_EVENT_VERSION 2   /* the version of the pinned programs */
#define BRENQUIL_EVENT_NAMES 3     /* the id of the executable names map they use */
#define BRENQUIL_EVENT_SLOTS 4

struct brenquil_sock_event
{
    BRENQUIL_U64 start_ns; /* when the socket was made, or accepted */
    BRENQUIL_U64 end_ns;   /* when it was closed */
    BRENQUIL_U64 netns;    /* the inode of the socket's network namespace */
    BRENQUIL_U64 exe_ino;  /* the inode of the maker's executable */
    BRENQUIL_U32 exe_dev;  /* its device, encoded as stat(2) shows it */
    BRENQUIL_U32 pid;      /* of the holding process, as the closer */
    BRENQUIL_U32 uid;      /* of the holding process */
    BRENQUIL_U16 family;
    BRENQUIL_U8 protocol; /* IPPROTO_TCP or IPPROTO_UDP */
    BRENQUIL_U8 state;    /* the last state the socket tables showed */
    BRENQUIL_U16 local_port;
    BRENQUIL_U16 remote_port;
    BRENQUIL_U32 reserved;
    BRENQUIL_U8 local_addr[16]; /* the first 4 bytes for IPv4 */
    BRENQUIL_U8 remote_addr[16];
    char exe_name[BRENQUIL_EXE_NAME_BYTES]; /* the maker's executable's file name */
};

#undef BRENQUIL_U8
#undef BRENQUIL_U16
#undef BRENQUIL_U32
#undef BRENQUIL_U64

#endif
