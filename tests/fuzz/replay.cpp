// Runs the fuzz target once on every file named, or in a directory named:
// the inputs that ever broke the run, replayed by CTest.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The entry points libFuzzer would call; main calls them here in its place.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns false only when the file cannot be opened. A broken promise traps inside the target and
// ends the whole process.
bool replay(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    close(fd);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}

int main(int argc, char** argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(argv[i]);
            for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
                // Skips hidden files along with the directory's own . and .. entries.
                if (e->d_name[0] == '.')
                    continue;
                // replay() stands before ok so that it still runs after an earlier failure.
                ok = replay(std::string(argv[i]) + "/" + e->d_name) && ok;
                ++count;
            }
            if (dir != nullptr)
                closedir(dir);
        } else {
            ok = replay(argv[i]) && ok;
            ++count;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", count);
    // Replaying nothing is a failure, so an empty or unreadable directory cannot pass as success.
    return ok && count > 0 ? 0 : 1;
}
