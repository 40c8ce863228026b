/* One closed socket as the connection-event programs hand it to user space
 * through each concerned exploiter's ring: a fixed-size event, shared by the kernel
 * programs and their reader, so both see one layout. Addresses in network
 * byte order, ports in host order, times in nanoseconds of the boot-time
 * clock (CLOCK_BOOTTIME: it keeps counting through a suspend). */
#ifndef BRENQUIL_NETSOCKEVENT_H
#define BRENQUIL_NETSOCKEVENT_H

#include "linux/bpf/NetKernelShared.h"

/* The version of the event programs' layout: events, storage and counters.
 * The pins carry it mixed with a stamp of the compiled program. */
#define BRENQUIL_SOCK_EVENT_VERSION 4

/* The places of the counters array. The kernel only ever adds to LOST;
 * the drain keeps in LOST_READ what it last handed on, so a count is read
 * and taken as read in one step of the only writer of LOST_READ. */
#define BRENQUIL_EVENT_LOST 0      /* events not written: the ring was full, or no storage */
#define BRENQUIL_EVENT_LOST_READ 1 /* LOST as the last drain read it */
#define BRENQUIL_EVENT_VERSION 2   /* the version of the programs these counters are for */
#define BRENQUIL_EVENT_QUIET 3     /* drains in a row that took less than a sixteenth of the ring */
/* The same two for the sockets of processes whose executable has a signed
 * name but is not one of the signed files (a file replaced since, or
 * another's copy): kept apart, they may fill at most an eighth of the ring,
 * so that they never take the room of the signed files' own. */
#define BRENQUIL_EVENT_LOST_UNCONFIRMED 4
#define BRENQUIL_EVENT_LOST_UNCONFIRMED_READ 5
#define BRENQUIL_EVENT_SLOTS 6
#define BRENQUIL_EVENT_UNCONFIRMED_SHARE 8 /* their room: a ring's size over this */

/* The places of the shared hooks' control array. */
#define BRENQUIL_SHARED_IN_FORCE 0 /* the members whose signed files' inodes are in force */
#define BRENQUIL_SHARED_VERSION 1  /* the version of the programs */
#define BRENQUIL_SHARED_SLOTS 2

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
/* The kernel writes the event as it is laid out here, without padding. */
BRENQUIL_LAYOUT(sizeof(struct brenquil_sock_event) == 152, "an event is the kernel program's");
BRENQUIL_LAYOUT(BRENQUIL_OFFSET(struct brenquil_sock_event, local_addr) == 56,
                "an event is the kernel program's");
BRENQUIL_LAYOUT(BRENQUIL_OFFSET(struct brenquil_sock_event, exe_name) == 88,
                "an event is the kernel program's");

#endif
