#pragma once
// The application object on GTK: a GtkApplication that owns the GLib main loop.
//
//   gd::runApplication(*delegate, argc, argv);   // returns when the application quits
//
// Unique on the D-Bus session bus under the bundle identifier: a second launch hands its URL
// arguments (open) or a plain activation (reopen) to the running instance and exits at once,
// before the delegate hears anything and before any window or key grab. Without an
// identifier or a session bus every launch runs on its own.

#include "platform/Application.h"
#include "platform/linux/HandOver.h"  // urlArguments

#include <string>
#include <vector>

namespace gd {

// Runs the application with the main bundle's identifier.
int runApplication(ApplicationDelegate& delegate, int argc, char** argv);
// The same with a given identifier (empty: no uniqueness).
int runApplication(ApplicationDelegate& delegate, const std::string& identifier, int argc, char** argv);


}  // namespace gd
