/* What the two kernel programs and their loaders share: the fixed-width
 * types of their layouts in C and C++, the signed names' form, the signed
 * listeners' map entries, the names of every pin, and (for the programs)
 * the kernel functions they call and the port helper. A program includes
 * it after its kernel types and libbpf's helpers. */
#ifndef BRENQUIL_NETKERNELSHARED_H
#define BRENQUIL_NETKERNELSHARED_H

#ifdef __cplusplus
#include <cstdint>
#define BRENQUIL_U8 std::uint8_t
#define BRENQUIL_U16 std::uint16_t
#define BRENQUIL_U32 std::uint32_t
#define BRENQUIL_U64 std::uint64_t
#define BRENQUIL_LAYOUT(holds, why) static_assert(holds, why)
#else
#define BRENQUIL_U8 __u8
#define BRENQUIL_U16 __u16
#define BRENQUIL_U32 __u32
#define BRENQUIL_U64 __u64
#define BRENQUIL_LAYOUT(holds, why) _Static_assert(holds, why)
#endif
/* A field's place in a layout, the same in both languages. */
#define BRENQUIL_OFFSET(type, field) __builtin_offsetof(type, field)

/* Executable names are compared on their first bytes; a longer name is cut
 * the same way on both sides, so a cut name can only let more through. */
#define BRENQUIL_EXE_NAME_BYTES 64
#define BRENQUIL_EXE_NAMES_MAX 4096
#define BRENQUIL_HELD_LISTENERS_MAX 4096

struct brenquil_exe_name
{
    char name[BRENQUIL_EXE_NAME_BYTES];
};

/* A listener of a signed program as an iterator read it, for the
 * connection events (see NetHeldListeners.h): by network namespace, port
 * and family, the program that holds it and the exploiters whose iterator
 * read it (bit n: the member in slot n of the host's hooks). */
struct brenquil_listener_key
{
    BRENQUIL_U32 netns;
    BRENQUIL_U16 port;
    BRENQUIL_U16 family;
};
BRENQUIL_LAYOUT(sizeof(struct brenquil_listener_key) == 8, "a listener's key is the kernel map's");

struct brenquil_listener
{
    BRENQUIL_U64 exe_ino;
    BRENQUIL_U32 exe_dev;
    BRENQUIL_U32 pid;
    BRENQUIL_U32 uid;
    BRENQUIL_U32 reserved;
    BRENQUIL_U64 members;
    char exe_name[BRENQUIL_EXE_NAME_BYTES];
};
BRENQUIL_LAYOUT(sizeof(struct brenquil_listener) == 96, "a listener is the kernel map's");
BRENQUIL_LAYOUT(BRENQUIL_OFFSET(struct brenquil_listener, exe_name) == 32, "a listener is the kernel map's");

/* One set of connection-event hooks serves every exploiter of the host
 * that has them on, each in a slot of its own: at most this many. */
#define BRENQUIL_EVENTS_MEMBERS 64

/* The places of the iterator's control array, which the connection events
 * read (whether inodes are in force) and keep their refusal in. */
#define BRENQUIL_CONTROL_NAMES_STAMP 0 /* the names set in force */
#define BRENQUIL_CONTROL_RUN 1         /* changed before every reading */
#define BRENQUIL_CONTROL_VERSION 2     /* the version of the pinned program */
#define BRENQUIL_CONTROL_INODES 3      /* the inodes set in force; 0: none, names alone decide */
#define BRENQUIL_CONTROL_RUNG 4        /* how the pins read, as their loader chose (NetStatPins.h) */
/* A refusal of the connection events remembered while these pins live (so
 * until the next boot or build of the iterator): the stamp of the events
 * program refused, 0 for none, and how it was refused (NetStatEvents.cpp). */
#define BRENQUIL_CONTROL_EVENTS_REFUSED 5
#define BRENQUIL_CONTROL_EVENTS_WHY 6
/* The exploiter's slot in the host's connection-event hooks, plus one; 0
 * while it has none. The iterator notes its listeners for that slot. */
#define BRENQUIL_CONTROL_EVENTS_SLOT 7
#define BRENQUIL_CONTROL_SLOTS 8

/* Where every pin of ours lives. */
#define BRENQUIL_PIN_BASE "/sys/fs/bpf/brenquil"
/* The pins of one exploiter, in its directory there:
 * the socket iterator's, */
#define BRENQUIL_PIN_SOCKETS "sockets" /* the iterator over every process's files */
#define BRENQUIL_PIN_TASKS "tasks"     /* the iterator over every task: the signed process ids */
#define BRENQUIL_PIN_SIGNED "signed"   /* the walk of the signed processes' descriptor tables */
#define BRENQUIL_PIN_FILES "files"     /* the program of SOCKETS, for iterators narrowed to one process */
#define BRENQUIL_PIN_NAMES "names"     /* the signed executables' file names, which the events use too */
#define BRENQUIL_PIN_CONTROL "control" /* the iterator's control words */
#define BRENQUIL_PIN_INODES "inodes"   /* the signed files' inode numbers */
#define BRENQUIL_PIN_OWNER "owner"     /* the cache directory that owns them (user space only) */
/* and the connection events': the exploiter's ring and counters, */
#define BRENQUIL_PIN_EVENTS_RING "events_ring"
#define BRENQUIL_PIN_EVENTS_COUNTERS "events_counters"
/* and, from builds that armed hooks of an exploiter's own, what they left:
 * their hooks and storage, and their signed listeners. */
#define BRENQUIL_PIN_EVENTS_START "events_start"
#define BRENQUIL_PIN_EVENTS_STATE "events_state"
#define BRENQUIL_PIN_EVENTS_END "events_end"
#define BRENQUIL_PIN_EVENTS_STORAGE "events_storage"
#define BRENQUIL_PIN_LISTENERS "listeners"
/* The ring and counters of hooks armed anew, kept until a snapshot drains
 * what they hold. */
#define BRENQUIL_PIN_EVENTS_RING_BEFORE "events_ring_before"
#define BRENQUIL_PIN_EVENTS_COUNTERS_BEFORE "events_counters_before"

/* What the exploiters of the host share, beside their directories: names
 * that begin with '@', which no exploiter's directory does. The signed
 * listeners every iterator notes (of this layout), */
#define BRENQUIL_PIN_HOST_LISTENERS "@listeners-1"
/* and the connection events' hooks, one directory per build of their
 * program ("@events-" and the program's stamp in hex), holding: */
#define BRENQUIL_PIN_HOST_EVENTS "@events-"
#define BRENQUIL_PIN_SHARED_START "start" /* the hooks: a socket made, */
#define BRENQUIL_PIN_SHARED_STATE "state" /* a state changed, */
#define BRENQUIL_PIN_SHARED_END "end"     /* a socket released */
#define BRENQUIL_PIN_SHARED_STORAGE "storage"
#define BRENQUIL_PIN_SHARED_NAMES "names"       /* signed names: the members that sign each */
#define BRENQUIL_PIN_SHARED_INODES "inodes"     /* signed files: the members that sign each */
#define BRENQUIL_PIN_SHARED_CONTROL "control"   /* the members whose inodes are in force */
#define BRENQUIL_PIN_SHARED_RINGS "rings"       /* each member's ring, by slot */
#define BRENQUIL_PIN_SHARED_COUNTERS "counters" /* each member's counters, by slot */
#define BRENQUIL_PIN_SHARED_MEMBERS "members"   /* who holds each slot (user space only) */

#ifndef __cplusplus
/* A pointer as one of its kernel type, whose loads the kernel guards itself
 * (a load that faults gives 0): kernel 6.2 and later. Weak, so that a
 * program that calls it only where it is there loads on an older kernel. */
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym __weak;

/* A port as the kernel keeps it (network order) in host order. */
static __always_inline __u16 brenquil_host_port(__be16 port)
{
    return (__u16)((port >> 8) | (port << 8));
}
#endif

#endif
