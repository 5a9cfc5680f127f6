/*
 * Turns a message into one bounded, printable line and hands it to the installed sink, or to
 * standard error and syslog when there is none. Cutting and escaping walk the text with the same
 * UTF-8 decoder, so they agree on where a character starts and ends. One mutex guards the sink and
 * also covers the writing, which puts lines from several threads one after another.
 */
#include "platform/Log.h"

#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace gd {

namespace {
std::mutex gSinkMutex;
LogSink gSink;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 character at `text[at]`, or 0 when the byte there starts
// none: overlong forms, surrogates and code points past U+10FFFF are not characters.
size_t characterLength(std::string_view text, size_t at, char32_t* codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length = 0;
    char32_t value = 0, smallest = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(at + i))) return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 passes the loop with value 0, below
    // the 0x800 a three-byte form must reach.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

bool needsEscape(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
        return true;
    default:
        return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    }
}

// Writes exactly `digits` digits, highest first, and drops anything above them. Four are enough
// for escapedForLog, since needsEscape accepts nothing past U+2069.
void appendHex(std::string& out, uint32_t value, int digits)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string cutForLog(std::string_view text, size_t limit)
{
    if (text.size() <= limit) return std::string(text);
    // Whole characters only; a byte that belongs to none counts as one (it is escaped later).
    size_t cut = 0;
    while (cut < limit) {
        char32_t c = 0;
        // At least 1, or an invalid byte would keep the loop from advancing.
        const size_t length = std::max<size_t>(characterLength(text, cut, &c), 1);
        // With "ab€" (5 bytes) and limit 4, the cut stays at 2 and the result is "ab…(cut, 5
        // bytes)". The suffix comes on top of the limit.
        if (cut + length > limit) break;
        cut += length;
    }
    return std::string(text.substr(0, cut)) + "…(cut, " + std::to_string(text.size()) + " bytes)";
}

std::string quotedForLog(std::string_view text)
{
    return cutForLog(text, kQuotedTextLimit);
}

std::string escapedForLog(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    for (size_t at = 0; at < line.size();) {
        char32_t c = 0;
        const size_t length = characterLength(line, at, &c);
        if (length == 0 || (length == 1 && needsEscape(c))) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(line[at]), 2);
            ++at;
        } else if (needsEscape(c)) {
            out += "\\u{";
            appendHex(out, c, 4);
            out += '}';
            at += length;
        } else {
            out.append(line.substr(at, length));
            at += length;
        }
    }
    return out;
}

void setLogSink(LogSink sink)
{
    // Waits for a log call in progress, so the old sink is not called once this returns.
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

void log(const std::string& line)
{
    // Cut first, so the limit counts the caller's bytes and no escape sequence is split.
    const std::string safe = escapedForLog(cutForLog(line, kLineLimit));
    std::lock_guard lock(gSinkMutex);
    if (gSink) {
        // Runs with the mutex held: a sink must not call log or setLogSink, which would lock it
        // again on the same thread.
        gSink(safe);
        return;
    }
    // Whole lines, written once each, so lines from several threads never interleave.
    std::string out = safe + "\n";
    fwrite(out.data(), 1, out.size(), stderr);
    fflush(stderr);
    syslog(LOG_NOTICE, "%s", safe.c_str());
}

}  // namespace gd
