#pragma once
// One line per event: "Glimmerdock: ..." on standard error and in the journal. The text is
// never used as a format string. Tests replace the sink to read the lines.
//
// A line is plain text for a person, whatever it quotes: every line is cut to kLineLimit
// bytes and has what could pass for something else escaped (see escapedForLog), so text
// from outside can neither forge a line, nor reorder what a terminal shows, nor flood the
// journal. A line that quotes outside text which can be long (a URL, a path that came in one)
// passes it through quotedForLog, so the line's own words after it survive.
//
//   log("Glimmerdock: unknown URL " + quotedForLog(text));

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gd {

void log(const std::string& line);

using LogSink = std::function<void(const std::string& line)>;
// Replaces where lines go; an empty sink restores standard error and syslog. The sink gets
// each line as it would be written: cut and escaped.
void setLogSink(LogSink sink);

constexpr size_t kQuotedTextLimit = 1000;
constexpr size_t kLineLimit = 4096;

// `text` cut to kQuotedTextLimit bytes.
std::string quotedForLog(std::string_view text);

// `text` if it has at most `limit` bytes; otherwise its first bytes up to a character
// boundary at or before `limit`, then "…(cut, N bytes)" with N its whole length.
std::string cutForLog(std::string_view text, size_t limit);

// Every byte that is not part of valid UTF-8 as "\xNN", control characters (C0, DEL, C1)
// as "\xNN" or "\u{NNNN}", and the characters that change the direction of the text around
// them (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) and the line and paragraph
// separators (U+2028, U+2029) as "\u{NNNN}". Everything else is kept as it is.
std::string escapedForLog(std::string_view line);

}  // namespace gd
