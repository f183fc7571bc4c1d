// Replays files through the fuzz target without libFuzzer: a deterministic regression run of
// the corpus. Usage: fuzz_replay FILE_OR_DIRECTORY...
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

int Replay(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "fuzz_replay: cannot read '%s'\n", path.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        int count = 0;
        DIR *dir = opendir(path.c_str());
        if (!dir) return 1;
        std::vector<std::string> names;
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
        }
        closedir(dir);
        for (const std::string &n : names) {
            if (Replay(n) != 0) return 1;
            ++count;
        }
        std::printf("fuzz_replay: %d inputs from %s\n", count, path.c_str());
        return 0;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int k = 1; k < argc; ++k) {
        if (Replay(argv[k]) != 0) return 1;
    }
    return 0;
}
