#pragma once
// Loading the image and text module (platform/linux/media/MediaModule.h) and the network
// module (platform/linux/network/NetworkModule.h). The program starts the load on a thread of
// its own once its window and page are on their way, while WebKit starts its processes; the
// first call into platform/Image.h, TextRecognizer.h, Thumbnails.h or the transfer waits for
// it, so nothing can run ahead of it.
//
//   media::loadInBackground();            // at start-up, after the page load has begun
//   Image image = images::decodeFile(p);  // any thread: waits for the module if need be

#include "platform/Transfer.h"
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

// The same for the network module (platform/linux/network/NetworkModule.h): its transfer,
// or null with a log line.
Transfer* loadNetworkModule(const std::string& path);
std::string networkModulePath();

// Begins loading both modules on a new thread, the image module first and with libvips
// started, and returns at once.
void loadInBackground();
// Waits for that thread, if one was started. Before the process exits: a launch that only
// hands over to the running copy may end while the thread is still inside the loader, and
// the process's exit then tears down what the thread is using (an abort, a double free).
void finishBackgroundLoad();

// The network module's transfer for the program: each call waits for the module, and answers
// as a failed transfer when it could not be loaded.
class TransferFromModule final : public Transfer {
public:
    std::optional<URLParts> parseURL(const std::string& reference, const std::string& base) const override;
    TransferResult get(const std::string& url, const TransferLimits& limits, std::string& body) override;
    TransferResult download(const std::string& url, const TransferLimits& limits, int fd) override;
};

}  // namespace gd::media
