// Replays the seed corpus without libFuzzer, as a deterministic regression run: each seed must
// be accepted or rejected by the reader as the expectation list says (rejected with the first
// line given there), and must then pass the fuzz target's own checks. Every seed must have its
// line in the list, and every line its seed.
// Usage: fuzz_replay EXPECTATIONS CORPUS_DIRECTORY
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/ppm_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

struct Expectation {
    bool accept;
    std::vector<std::string> firstLines;  // any one of them, for a rejected seed
};

// Lines of "accept NAME" or "reject NAME FIRST LINE[ | OTHER FIRST LINE]"; # starts a comment.
bool ReadExpectations(const std::string &path, std::map<std::string, Expectation> *out) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string verdict, name, rest;
        words >> verdict >> name;
        std::getline(words >> std::ws, rest);
        Expectation e{verdict == "accept", {}};
        for (std::size_t from = 0; !rest.empty() && from <= rest.size();) {
            const std::size_t bar = rest.find(" | ", from);
            e.firstLines.push_back(rest.substr(from, bar - from));
            if (bar == std::string::npos) break;
            from = bar + 3;
        }
        if ((verdict != "accept" && verdict != "reject") || name.empty() ||
            e.accept != e.firstLines.empty()) {
            std::fprintf(stderr, "fuzz_replay: bad line in %s: %s\n", path.c_str(), line.c_str());
            return false;
        }
        (*out)[name] = e;
    }
    return true;
}

// Reads bytes with ReadPPM; *firstLine is the first line it printed on standard error.
bool Accepts(const std::string &bytes, std::string *firstLine) {
    std::string buffer = bytes.empty() ? std::string(1, 'x') : bytes;
    std::FILE *fp = fmemopen(buffer.data(), buffer.size(), "rb");
    if (bytes.empty()) std::fgetc(fp);
    std::FILE *messages = std::tmpfile();
    std::FILE *err = stderr;
    stderr = messages;
    const bool accepted = ReadPPM(fp) != nullptr;
    stderr = err;
    std::fclose(fp);
    std::rewind(messages);
    char line[512] = "";
    if (!std::fgets(line, sizeof line, messages)) line[0] = '\0';
    std::fclose(messages);
    *firstLine = line;
    if (!firstLine->empty() && firstLine->back() == '\n') firstLine->pop_back();
    return accepted;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("Usage: fuzz_replay EXPECTATIONS CORPUS_DIRECTORY\n", stderr);
        return 2;
    }
    std::map<std::string, Expectation> expected;
    if (!ReadExpectations(argv[1], &expected)) {
        std::fprintf(stderr, "fuzz_replay: cannot read expectations from '%s'\n", argv[1]);
        return 1;
    }
    DIR *dir = opendir(argv[2]);
    if (!dir) {
        std::fprintf(stderr, "fuzz_replay: cannot read corpus '%s'\n", argv[2]);
        return 1;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(dir);

    int failures = 0;
    for (const std::string &name : names) {
        std::ifstream in(std::string(argv[2]) + "/" + name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const auto e = expected.find(name);
        if (e == expected.end()) {
            std::fprintf(stderr, "fuzz_replay: seed '%s' has no expectation\n", name.c_str());
            ++failures;
            continue;
        }
        std::string firstLine;
        const bool accepted = Accepts(bytes, &firstLine);
        bool lineMatches = e->second.accept;
        for (const std::string &want : e->second.firstLines) lineMatches |= firstLine == want;
        if (accepted != e->second.accept || !lineMatches) {
            std::fprintf(stderr, "fuzz_replay: seed '%s' was %s (\"%s\"), expected %s\n",
                         name.c_str(), accepted ? "accepted" : "rejected", firstLine.c_str(),
                         e->second.accept ? "accept" : "reject");
            ++failures;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        expected.erase(e);
    }
    for (const auto &[name, e] : expected) {
        std::fprintf(stderr, "fuzz_replay: expected seed '%s' is not in the corpus\n",
                     name.c_str());
        ++failures;
    }
    std::printf("fuzz_replay: %zu seeds, %d failures\n", names.size(), failures);
    return failures == 0 ? 0 : 1;
}
