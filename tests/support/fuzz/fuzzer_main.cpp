// libFuzzer entry shared by every fuzzer: it runs the target's check on each
// input and aborts with the fault's text. With -seed_corpus=DIR the target's
// seeds are written into DIR (made when missing) as one file each, and DIR
// becomes the corpus the run starts from and adds to.
#include "fuzz/fuzz_driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

vxfuzz::Target &target() {
    static vxfuzz::Target t = vxfuzz::makeTarget();
    return t;
}

bool makeDirs(const std::string &dir) {
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool writeSeeds(const std::string &dir) {
    if (!makeDirs(dir)) return false;
    const std::vector<std::string> &seeds = target().seeds;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/seed-%03zu", i);
        std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
        out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
        if (!out) return false;
    }
    std::fprintf(stderr, "seed corpus: %zu seeds in %s\n", seeds.size(), dir.c_str());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static const char kFlag[] = "-seed_corpus=";
    for (int i = 1; i < *argc; ++i) {
        const char *arg = (*argv)[i];
        if (std::strncmp(arg, kFlag, sizeof kFlag - 1) != 0) continue;
        const char *dir = arg + sizeof kFlag - 1;
        if (!*dir || !writeSeeds(dir)) {
            std::fprintf(stderr, "cannot write the seed corpus into \"%s\"\n", dir);
            std::exit(1);
        }
        (*argv)[i] = const_cast<char *>(dir); // the directory is the run's corpus
    }
    (void)target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string fault = target().check(std::string(reinterpret_cast<const char *>(data), size));
    if (!fault.empty()) {
        std::fprintf(stderr, "fault: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
