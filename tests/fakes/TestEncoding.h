#pragma once
// Base64 as the page sends it, from GLib rather than from the code under test, so a fault in
// our strict decoder cannot hide behind a matching fault in the encoder.

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gd::test {

inline std::string base64(const std::vector<uint8_t>& bytes)
{
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

}  // namespace gd::test
