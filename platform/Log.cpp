#include "platform/Log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace gd {

namespace {
std::mutex gSinkMutex;
LogSink gSink;
}  // namespace

void setLogSink(LogSink sink)
{
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

void log(const std::string& line)
{
    std::lock_guard lock(gSinkMutex);
    if (gSink) {
        gSink(line);
        return;
    }
    // Whole lines, written once each, so lines from several threads never interleave.
    std::string out = line + "\n";
    fwrite(out.data(), 1, out.size(), stderr);
    fflush(stderr);
    syslog(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace gd
