#include "sim/pcap.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace sim {
namespace {

struct FileHeader {
    uint32_t magic;
    uint16_t major, minor;
    int32_t zone;
    uint32_t sigfigs, snaplen, network;
};

struct RecordHeader {
    uint32_t seconds, micros, captured, length;
};

constexpr uint32_t linktypeEthernet = 1;

}

int openCapture(Capture* capture, const char* path)
{
    capture->file = std::fopen(path, "wb");
    if (capture->file == nullptr)
        return errno;
    const FileHeader header = {0xa1b2c3d4, 2, 4, 0, 0, 65535, linktypeEthernet};
    std::fwrite(&header, sizeof header, 1, capture->file);
    return 0;
}

void writeFrame(Capture* capture, const unsigned char* frame, int len)
{
    if (capture->file == nullptr)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const RecordHeader record = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000),
                                 static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
    std::fwrite(&record, sizeof record, 1, capture->file);
    std::fwrite(frame, 1, len, capture->file);
}

int closeCapture(Capture* capture)
{
    if (capture->file == nullptr)
        return 0;
    const bool failed = std::ferror(capture->file) != 0;
    const int closed = std::fclose(capture->file);
    capture->file = nullptr;
    return failed || closed != 0 ? (errno != 0 ? errno : EIO) : 0;
}

}
