#pragma once
// One line per event: "Glimmerdock: ..." on standard error and in the journal. The text is
// never used as a format string. Tests replace the sink to read the lines.

#include <functional>
#include <string>
#include <vector>

namespace gd {

void log(const std::string& line);

using LogSink = std::function<void(const std::string& line)>;
// Replaces where lines go; an empty sink restores standard error and syslog.
void setLogSink(LogSink sink);

}  // namespace gd
