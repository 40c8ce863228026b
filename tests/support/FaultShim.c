/* A fault injector for the real binary, loaded with LD_PRELOAD.

   BRENQUIL_FAULT="<call>:<path part>:<nth>:<errno>[:<count>]" makes the
   nth call (counting from 1) of the family <call> whose path contains
   <path part>, and the count-1 matching calls after it (count 1 when not
   given), fail with <errno> (a number or a name such as EIO); with "kill"
   (or "SIGKILL") in place of the errno, that call kills the process
   instead, before it is made, as a crash or an operator would at that
   point. Up to four faults are given separated by ';', each counted on its
   own. The families are open (an open with O_TMPFILE, of a file without a
   name, is tmpfile instead, by the directory's path), read, stat, access,
   getdents, write, fsync, rename (renameat2 included), link, unlink, flock
   and close, bpf (by "cmd=<command> <pin path>"), and copy (copy_file_range, matched by "<source> > <target>",
   which then counts as a read of its source and a write of its target as
   well) and pread (which counts as a read as well); calls on a descriptor or a directory stream are matched by
   the path the descriptor stands for (a file without a name reads
   "<directory>/#<inode> (deleted)"). When BRENQUIL_FAULT_LOG names a file,
   every injected fault appends "<call> <path>\n" to it, so a test can tell
   a fault that hit from one that found no call to hit.

   Only the entry points that the program calls itself are wrapped: calls
   made inside the C library do not pass through here. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Plain functions here, not the macros the headers may give. */
#undef fread_unlocked
#undef fwrite_unlocked

#define MOST_FAULTS 4

static struct
{
    int active;
    int kill; /* SIGKILL in place of an error */
    long count;
    char call[32];
    char part[512];
    long nth;
    int error;
    long seen;
} faults[MOST_FAULTS];
static int parsed;

static const struct
{
    const char* name;
    int value;
} kErrors[] = {
    {"EIO", EIO},       {"EACCES", EACCES}, {"EPERM", EPERM},
    {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EINTR", EINTR},
    {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM},
    {"EROFS", EROFS},   {"ENOENT", ENOENT}, {"EBADF", EBADF},
    {"EBUSY", EBUSY},   {"ELOOP", ELOOP},   {"ENOTDIR", ENOTDIR},
    {"EEXIST", EEXIST}, {"EXDEV", EXDEV},   {"EAGAIN", EAGAIN},
    {"ENOLCK", ENOLCK}, {"EFBIG", EFBIG},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS},
};

static int errorOf(const char* text)
{
    for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i)
        if (strcmp(kErrors[i].name, text) == 0)
            return kErrors[i].value;
    return atoi(text);
}

/* One "<call>:<path part>:<nth>:<errno or kill>[:<count>]" into faults[n]. */
static void parseOne(char* text, int n)
{
    char* fields[5] = {NULL, NULL, NULL, NULL, NULL};
    char* rest = text;
    for (int i = 0; i < 5 && rest != NULL; ++i)
    {
        fields[i] = rest;
        char* colon = strchr(rest, ':');
        if (colon != NULL)
            *colon = '\0';
        rest = colon != NULL ? colon + 1 : NULL;
    }
    if (fields[3] == NULL)
        return;
    snprintf(faults[n].call, sizeof faults[n].call, "%s", fields[0]);
    snprintf(faults[n].part, sizeof faults[n].part, "%s", fields[1]);
    faults[n].nth = atol(fields[2]);
    faults[n].count = fields[4] != NULL ? atol(fields[4]) : 1;
    faults[n].kill = strcmp(fields[3], "kill") == 0 || strcmp(fields[3], "SIGKILL") == 0;
    faults[n].error = faults[n].kill ? 0 : errorOf(fields[3]);
    faults[n].active = faults[n].nth > 0 && faults[n].count > 0 && (faults[n].kill || faults[n].error > 0);
}

static void parse(void)
{
    if (parsed)
        return;
    parsed = 1;
    const char* setting = getenv("BRENQUIL_FAULT");
    if (setting == NULL)
        return;
    char copy[2800];
    snprintf(copy, sizeof copy, "%s", setting);
    char* rest = copy;
    for (int n = 0; n < MOST_FAULTS && rest != NULL; ++n)
    {
        char* semicolon = strchr(rest, ';');
        if (semicolon != NULL)
            *semicolon = '\0';
        parseOne(rest, n);
        rest = semicolon != NULL ? semicolon + 1 : NULL;
    }
}

static void logHit(const char* call, const char* path)
{
    const char* log = getenv("BRENQUIL_FAULT_LOG");
    if (log == NULL)
        return;
    /* Straight to the kernel: the wrappers below must not see our own I/O. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[1200];
    int n = snprintf(line, sizeof line, "%s %s\n", call, path);
    if (n > 0)
        (void)syscall(SYS_write, fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    (void)syscall(SYS_close, fd);
}

/* Whether this call is one to fail; sets errno when it is. A call to
   kill at does not return. */
static int hit(const char* call, const char* path)
{
    parse();
    if (path == NULL)
        return 0;
    int failed = 0;
    for (int n = 0; n < MOST_FAULTS; ++n)
    {
        if (!faults[n].active || strcmp(call, faults[n].call) != 0 || strstr(path, faults[n].part) == NULL)
            continue;
        ++faults[n].seen;
        if (faults[n].seen < faults[n].nth || faults[n].seen >= faults[n].nth + faults[n].count || failed)
            continue;
        logHit(call, path);
        if (faults[n].kill)
            (void)kill(getpid(), SIGKILL);
        errno = faults[n].error;
        failed = 1;
    }
    return failed;
}

static const char* fdPath(int fd, char* buffer, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buffer, size - 1);
    if (n < 0)
        return NULL;
    buffer[n] = '\0';
    return buffer;
}

/* The path of name relative to the directory descriptor dirFd. */
static const char* atPath(int dirFd, const char* name, char* buffer, size_t size)
{
    if (name == NULL)
        return NULL;
    if (name[0] == '/' || dirFd == AT_FDCWD)
        return name;
    char dir[512];
    if (fdPath(dirFd, dir, sizeof dir) == NULL)
        return name;
    snprintf(buffer, size, "%s/%s", dir, name);
    return buffer;
}

#define NEXT(NAME) ((__typeof__(&NAME))dlsym(RTLD_NEXT, #NAME))

static mode_t modeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

/* A file without a name is a family of its own. */
static const char* familyOf(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE ? "tmpfile" : "open";
}

/* The open calls, in both widths. */
#define OPEN_WRAPPERS(SUFFIX)                                                                                \
    int open##SUFFIX(const char* path, int flags, ...)                                                       \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        mode_t mode = modeOf(flags, args);                                                                   \
        va_end(args);                                                                                        \
        if (hit(familyOf(flags), path))                                                                      \
            return -1;                                                                                       \
        return NEXT(open##SUFFIX)(path, flags, mode);                                                        \
    }                                                                                                        \
    int openat##SUFFIX(int dirFd, const char* path, int flags, ...)                                          \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        mode_t mode = modeOf(flags, args);                                                                   \
        va_end(args);                                                                                        \
        char full[1024];                                                                                     \
        if (hit(familyOf(flags), atPath(dirFd, path, full, sizeof full)))                                    \
            return -1;                                                                                       \
        return NEXT(openat##SUFFIX)(dirFd, path, flags, mode);                                               \
    }

OPEN_WRAPPERS()
OPEN_WRAPPERS(64)

FILE* fopen(const char* path, const char* mode)
{
    if (hit("open", path))
        return NULL;
    return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    if (hit("open", path))
        return NULL;
    return NEXT(fopen64)(path, mode);
}

static int fdHit(const char* call, int fd)
{
    char path[1024];
    return hit(call, fdPath(fd, path, sizeof path));
}

/* A stream fails as the C library fails it: error indicator set. */
static int streamHit(const char* call, FILE* stream)
{
    if (!fdHit(call, fileno(stream)))
        return 0;
    int saved = errno;
    stream->_flags |= 0x20; /* the error indicator of the C library's FILE */
    errno = saved;
    return 1;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    if (fdHit("read", fd))
        return -1;
    return NEXT(read)(fd, buffer, count);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    if (streamHit("read", stream))
        return 0;
    return NEXT(fread)(buffer, size, count, stream);
}

size_t fread_unlocked(void* buffer, size_t size, size_t count, FILE* stream)
{
    if (streamHit("read", stream))
        return 0;
    return NEXT(fread_unlocked)(buffer, size, count, stream);
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    if (fdHit("write", fd))
        return -1;
    return NEXT(write)(fd, buffer, count);
}

/* A read at an offset counts as a read and as a pread, which a fault can
   single out. */
static int readAtHit(int fd)
{
    int error = 0;
    if (fdHit("pread", fd))
        error = errno;
    if (fdHit("read", fd) && error == 0)
        error = errno;
    errno = error != 0 ? error : errno;
    return error != 0;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (readAtHit(fd))
        return -1;
    return NEXT(pread)(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    if (readAtHit(fd))
        return -1;
    return NEXT(pread64)(fd, buffer, count, offset);
}

/* A copy inside the kernel reads one file and writes another. */
ssize_t copy_file_range(int inFd, off64_t* inOffset, int outFd, off64_t* outOffset, size_t count,
                        unsigned int flags)
{
    char in[1024];
    char out[1024];
    char both[2100];
    const char* inPath = fdPath(inFd, in, sizeof in);
    const char* outPath = fdPath(outFd, out, sizeof out);
    snprintf(both, sizeof both, "%s > %s", inPath != NULL ? inPath : "?", outPath != NULL ? outPath : "?");
    /* Every family counts the call; the first that fails it gives the error. */
    int error = 0;
    if (hit("copy", both))
        error = errno;
    if (hit("read", inPath) && error == 0)
        error = errno;
    if (hit("write", outPath) && error == 0)
        error = errno;
    if (error != 0)
    {
        errno = error;
        return -1;
    }
    return NEXT(copy_file_range)(inFd, inOffset, outFd, outOffset, count, flags);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream)
{
    if (streamHit("write", stream))
        return 0;
    return NEXT(fwrite)(buffer, size, count, stream);
}

size_t fwrite_unlocked(const void* buffer, size_t size, size_t count, FILE* stream)
{
    if (streamHit("write", stream))
        return 0;
    return NEXT(fwrite_unlocked)(buffer, size, count, stream);
}

/* The stat calls, in both widths. */
#define STAT_WRAPPERS(SUFFIX)                                                                                \
    int stat##SUFFIX(const char* path, struct stat##SUFFIX* st)                                              \
    {                                                                                                        \
        if (hit("stat", path))                                                                               \
            return -1;                                                                                       \
        return NEXT(stat##SUFFIX)(path, st);                                                                 \
    }                                                                                                        \
    int lstat##SUFFIX(const char* path, struct stat##SUFFIX* st)                                             \
    {                                                                                                        \
        if (hit("stat", path))                                                                               \
            return -1;                                                                                       \
        return NEXT(lstat##SUFFIX)(path, st);                                                                \
    }                                                                                                        \
    int fstat##SUFFIX(int fd, struct stat##SUFFIX* st)                                                       \
    {                                                                                                        \
        if (fdHit("stat", fd))                                                                               \
            return -1;                                                                                       \
        return NEXT(fstat##SUFFIX)(fd, st);                                                                  \
    }                                                                                                        \
    int fstatat##SUFFIX(int dirFd, const char* path, struct stat##SUFFIX* st, int flags)                     \
    {                                                                                                        \
        char full[1024];                                                                                     \
        const int self = (flags & AT_EMPTY_PATH) != 0 && path[0] == '\0';                                    \
        if (hit("stat", self ? fdPath(dirFd, full, sizeof full) : atPath(dirFd, path, full, sizeof full)))   \
            return -1;                                                                                       \
        return NEXT(fstatat##SUFFIX)(dirFd, path, st, flags);                                                \
    }

STAT_WRAPPERS()
STAT_WRAPPERS(64)

int access(const char* path, int mode)
{
    if (hit("access", path))
        return -1;
    return NEXT(access)(path, mode);
}

struct dirent* readdir(DIR* dir)
{
    if (fdHit("getdents", dirfd(dir)))
        return NULL;
    return NEXT(readdir)(dir);
}

struct dirent64* readdir64(DIR* dir)
{
    if (fdHit("getdents", dirfd(dir)))
        return NULL;
    return NEXT(readdir64)(dir);
}

int fsync(int fd)
{
    if (fdHit("fsync", fd))
        return -1;
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    if (fdHit("fsync", fd))
        return -1;
    return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to)
{
    if (hit("rename", to))
        return -1;
    return NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    char full[1024];
    if (hit("rename", atPath(toDir, to, full, sizeof full)))
        return -1;
    return NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    char full[1024];
    if (hit("rename", atPath(toDir, to, full, sizeof full)))
        return -1;
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to)
{
    if (hit("link", to))
        return -1;
    return NEXT(link)(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    char full[1024];
    if (hit("link", atPath(toDir, to, full, sizeof full)))
        return -1;
    return NEXT(linkat)(fromDir, from, toDir, to, flags);
}

int unlink(const char* path)
{
    if (hit("unlink", path))
        return -1;
    return NEXT(unlink)(path);
}

int unlinkat(int dirFd, const char* path, int flags)
{
    char full[1024];
    if (hit("unlink", atPath(dirFd, path, full, sizeof full)))
        return -1;
    return NEXT(unlinkat)(dirFd, path, flags);
}

int flock(int fd, int operation)
{
    if (fdHit("flock", fd))
        return -1;
    return NEXT(flock)(fd, operation);
}

int close(int fd)
{
    if (fdHit("close", fd))
    {
        /* The descriptor is gone all the same, as after a failed close. */
        int saved = errno;
        (void)syscall(SYS_close, fd);
        errno = saved;
        return -1;
    }
    return NEXT(close)(fd);
}

/* The bpf() call as libbpf makes it, matched by "cmd=<command> <pin>",
   the pin for the commands that name one (BPF_OBJ_PIN, BPF_OBJ_GET): its
   path is the first field of their attributes. */
static int bpfHit(long command, const void* attributes)
{
    const char* pin = "";
    if ((command == 6 || command == 7) && attributes != NULL)
    {
        unsigned long long path = 0;
        memcpy(&path, attributes, sizeof path);
        if (path != 0)
            pin = (const char*)(uintptr_t)path;
    }
    char what[600];
    snprintf(what, sizeof what, "cmd=%ld %s", command, pin);
    return hit("bpf", what);
}

/* Directory reads made straight through the system call, and bpf(). */
long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    if (number == SYS_getdents64 && fdHit("getdents", (int)a[0]))
        return -1;
    if (number == SYS_bpf && bpfHit(a[0], (const void*)a[1]))
        return -1;
    return NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t getdents64(int fd, void* buffer, size_t size)
{
    if (fdHit("getdents", fd))
        return -1;
    return NEXT(getdents64)(fd, buffer, size);
}
