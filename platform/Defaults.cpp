/*
 * Holds the process-wide defaults as a borrowed pointer, which setDefaults() must install before
 * defaults() is called.
 */
#include "platform/Defaults.h"

#include <cassert>

namespace gd {

namespace {
Defaults* gDefaults = nullptr;
}

Defaults& defaults()
{
    assert(gDefaults && "setDefaults() must run first");
    return *gDefaults;
}

void setDefaults(Defaults* d) { gDefaults = d; }

}  // namespace gd
