// The host launcher: finds the module beside its own location, loads it and
// runs its entry point with the command line.
#include "platform/StandardDescriptors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace
{

// Where the module lies, relative to the directory of the launcher; the
// build tree and the installed tree have the same shape.
constexpr const char* kModuleRelativePath = "../lib/brenquil/libbrenquil.so";
// Exit value when the module cannot be loaded or has no entry point.
constexpr int kLoadFailure = 127;

bool modulePath(std::string& path)
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return false;
    self[length] = '\0';
    const char* slash = std::strrchr(self, '/');
    if (slash == nullptr)
        return false;
    path.assign(self, static_cast<std::size_t>(slash - self + 1));
    path += kModuleRelativePath;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // First of all: loading the module opens files, and none of them may
    // land on a standard descriptor that the caller closed.
    if (!standarddescriptors::occupyClosed())
        return kLoadFailure;
    std::string path;
    if (!modulePath(path))
    {
        (void)std::fprintf(stderr, "brenquil: cannot find its own location: %s\n", std::strerror(errno));
        return kLoadFailure;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        (void)std::fprintf(stderr, "brenquil: cannot load module: %s\n", dlerror());
        return kLoadFailure;
    }
    using EntryPoint = int (*)(int, char**);
    auto entry = reinterpret_cast<EntryPoint>(dlsym(module, "main"));
    if (entry == nullptr)
    {
        (void)std::fprintf(stderr, "brenquil: module %s has no entry point main\n", path.c_str());
        (void)dlclose(module);
        return kLoadFailure;
    }
    // The module stays loaded: what it registered with atexit runs at exit.
    // cppcheck-suppress resourceLeak
    return entry(argc, argv);
}
