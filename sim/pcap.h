#pragma once

#include <cstdio>

namespace sim {

// A capture in the classic pcap format (microsecond stamps, Ethernet), as
// tcpdump and Wireshark read it.
struct Capture {
    std::FILE* file;
};

// Returns 0 or errno.
int openCapture(Capture* capture, const char* path);
void writeFrame(Capture* capture, const unsigned char* frame, int len);
// Returns 0 or errno of the first failed write.
int closeCapture(Capture* capture);

}
