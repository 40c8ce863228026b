#ifndef BRENQUIL_TESTS_UNIT_LINUX_CRAMPEDCGROUP_H
#define BRENQUIL_TESTS_UNIT_LINUX_CRAMPEDCGROUP_H

// A cgroup of the test's own under the cgroup v2 root, in which every
// socket has its storage full before the hooks on the root see it. A socket
// may charge storage up to net.core.optmem_max (its network namespace's
// from Linux 6.9 on, the machine's before), and a program attached to this
// cgroup runs before those of the root: it takes, in storage of its own, all
// of that room but less than the smallest storage, whatever the kernel's own
// overhead per storage. Nothing outside the cgroup is touched, so the tests
// that run beside it keep their room.

#include "Run.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <linux/bpf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

class CrampedCgroup
{
public:
    // root: where the cgroup v2 hierarchy is mounted.
    explicit CrampedCgroup(const std::string& root)
    {
        static int made = 0;
        m_strDir = root + "/brenquil-cramped-" + std::to_string(getpid()) + "-" + std::to_string(++made);
        if (mkdir(m_strDir.c_str(), 0755) != 0)
        {
            m_strWhy = "mkdir " + m_strDir + ": " + std::strerror(errno);
            m_strDir.clear();
            return;
        }
        m_nCgroup = ::open(m_strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_nCgroup < 0 || !makeMaps() || !makeProgram())
            return;
        m_nLink = bpf_link_create(m_nProgram, m_nCgroup, BPF_CGROUP_INET_SOCK_CREATE, nullptr);
        if (m_nLink < 0)
            m_strWhy = std::string("attach: ") + std::strerror(errno);
    }
    ~CrampedCgroup()
    {
        for (int fd : {m_nLink, m_nProgram, m_nCgroup})
            if (fd >= 0)
                ::close(fd);
        for (int fd : m_maps)
            ::close(fd);
        btf__free(m_pBtf);
        // The last process may still be leaving it.
        for (int attempt = 0; !m_strDir.empty() && attempt < 100; ++attempt)
        {
            if (rmdir(m_strDir.c_str()) == 0 || errno != EBUSY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    CrampedCgroup(const CrampedCgroup&) = delete;
    CrampedCgroup& operator=(const CrampedCgroup&) = delete;

    bool ready() const { return m_nLink >= 0; }
    const std::string& why() const { return m_strWhy; }
    const std::string& dir() const { return m_strDir; }

private:
    // Storage of 4 KiB until the limit is passed, then of every power of two
    // down to 8 bytes, each where it still fits: what is left is less than
    // the kernel's overhead for one storage plus 8 bytes, and every storage
    // holds more than 8. (Larger storage may be refused for its size alone:
    // Linux 7.3 takes none of 8 KiB.)
    bool makeMaps()
    {
        // A new network namespace starts at the default, 128 KiB, whatever
        // this one's is.
        const long limit = std::max(std::stol("0" + readFile("/proc/sys/net/core/optmem_max")), 131072L);
        std::vector<unsigned> sizes(static_cast<std::size_t>(limit / 4096 + 1), 4096u);
        for (unsigned size = 2048; size >= 8; size /= 2)
            sizes.push_back(size);
        m_pBtf = btf__new_empty();
        const int key = m_pBtf != nullptr ? btf__add_int(m_pBtf, "int", 4, BTF_INT_SIGNED) : -1;
        std::vector<int> values;
        for (unsigned size : sizes)
            values.push_back(key > 0 ? btf__add_array(m_pBtf, key, key, size / 4) : -1);
        if (key <= 0 || btf__load_into_kernel(m_pBtf) != 0)
        {
            m_strWhy = std::string("type information for the storage: ") + std::strerror(errno);
            return false;
        }
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            bpf_map_create_opts options;
            std::memset(&options, 0, sizeof options);
            options.sz = sizeof options;
            options.btf_fd = static_cast<__u32>(btf__fd(m_pBtf));
            options.btf_key_type_id = static_cast<__u32>(key);
            options.btf_value_type_id = static_cast<__u32>(values[i]);
            options.map_flags = BPF_F_NO_PREALLOC;
            const int map = bpf_map_create(BPF_MAP_TYPE_SK_STORAGE, "cramped", 4, sizes[i], 0, &options);
            if (map < 0)
            {
                m_strWhy = "storage of " + std::to_string(sizes[i]) + " bytes: " + std::strerror(errno);
                return false;
            }
            m_maps.push_back(map);
        }
        return true;
    }

    // For every map in turn: bpf_sk_storage_get(map, socket, NULL, CREATE);
    // then the socket is let be.
    bool makeProgram()
    {
        std::vector<bpf_insn> code;
        auto insn = [&](__u8 op, __u8 dst, __u8 src, __s16 off, __s32 imm)
        {
            bpf_insn one{};
            one.code = op;
            one.dst_reg = dst & 0xf;
            one.src_reg = src & 0xf;
            one.off = off;
            one.imm = imm;
            code.push_back(one);
        };
        insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0);
        for (int map : m_maps)
        {
            insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, map);
            insn(0, 0, 0, 0, 0);
            insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_6, 0, 0);
            insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 0);
            insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, BPF_SK_STORAGE_GET_F_CREATE);
            insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_sk_storage_get);
        }
        insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1);
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
        bpf_prog_load_opts options;
        std::memset(&options, 0, sizeof options);
        options.sz = sizeof options;
        options.expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
        m_nProgram =
            bpf_prog_load(BPF_PROG_TYPE_CGROUP_SOCK, "cramped", "GPL", code.data(), code.size(), &options);
        if (m_nProgram >= 0)
            return true;
        m_strWhy = std::string("load: ") + std::strerror(errno);
        // Once more for the verifier's reason.
        std::string log(1 << 20, '\0');
        options.log_buf = log.data();
        options.log_size = static_cast<__u32>(log.size());
        options.log_level = 1;
        (void)bpf_prog_load(BPF_PROG_TYPE_CGROUP_SOCK, "cramped", "GPL", code.data(), code.size(), &options);
        m_strWhy += "\n" + std::string(log.c_str());
        return false;
    }

    std::string m_strDir;
    std::string m_strWhy;
    int m_nCgroup = -1;
    int m_nProgram = -1;
    int m_nLink = -1;
    std::vector<int> m_maps;
    btf* m_pBtf = nullptr;
};

#endif
