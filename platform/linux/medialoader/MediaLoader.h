#pragma once
// Loading the image and text module (platform/linux/media/MediaModule.h). The program starts
// the load on a thread of its own once its window and page are on their way, while WebKit
// starts its processes; the first call into platform/Image.h, TextRecognizer.h or
// Thumbnails.h waits for it, so nothing can run ahead of it.
//
//   media::loadInBackground();            // at start-up, after the page load has begun
//   Image image = images::decodeFile(p);  // any thread: waits for the module if need be

#include "platform/linux/media/MediaModule.h"

#include <string>

namespace gd::media {

// The module file beside the running program (libexec/glimmerdock-media.so).
std::string modulePath();

// Loads the module at `path` and takes its table; null, with a log line saying why, when the
// file is missing, is not a module of this build, or cannot be linked. Any thread.
const Table* loadModule(const std::string& path);

// The table of the module beside the program, loaded at the first call; every later call
// waits for that one and gets its answer. Null when the module could not be loaded.
const Table* table();

// Begins table() on a new thread and returns at once.
void loadInBackground();

}  // namespace gd::media
