#pragma once
// The fast path of a launch that carries URLs while a copy of the program runs: one D-Bus
// call (org.freedesktop.Application.Open on the running copy's object path) before GTK,
// WebKit or a display connection are touched, so that a compositor binding such as
// `glimmerdock glimmerdock://draw` costs a process start and one round trip.

#include <string>
#include <vector>

namespace gd {

enum class HandOver {
    Delivered,  // the running copy has the URLs: this launch is done
    NoCopy,     // nothing runs under `identifier` (or no session bus): start as usual
    Failed,     // a copy runs but did not take them; the usual start will try GTK's own way
};

// The arguments a launch passes on: URLs only ("scheme:..."), in order. Options and plain
// words are never read, so no argument can turn on one of GApplication's own options.
std::vector<std::string> urlArguments(int argc, char** argv);

HandOver handOverToRunningCopy(const std::string& identifier, const std::vector<std::string>& urls);

// GApplication's object path for an application identifier ("/org/glimmerdock/Glimmerdock").
std::string applicationObjectPath(const std::string& identifier);

}  // namespace gd
