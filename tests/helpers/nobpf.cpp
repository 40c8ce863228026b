// Runs a program under a seccomp filter that refuses the bpf() system call
// with EPERM, as a host that allows no kernel programs does, or only its
// command CMD (a number: 28 makes no links, so attaches no hooks), as a
// policy that allows some may:
//   nobpf [--command CMD] PROGRAM [ARGS...]
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int first = 1;
    bool oneCommand = false;
    unsigned command = 0;
    if (argc > 2 && std::strcmp(argv[1], "--command") == 0)
    {
        oneCommand = true;
        command = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        first = 3;
    }
    if (argc <= first)
    {
        std::fprintf(stderr, "usage: nobpf [--command CMD] PROGRAM [ARGS...]\n");
        return 2;
    }
    // With one command, the first argument (the command, an int in the low
    // half of the 64-bit word) must be it as well.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bpf, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, command, 0, static_cast<unsigned char>(oneCommand ? 1 : 0)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    {
        std::fprintf(stderr, "nobpf: %s\n", std::strerror(errno));
        return 2;
    }
    execv(argv[first], argv + first);
    std::fprintf(stderr, "nobpf: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
