#pragma once
// A PNG encoded on the shared pool ahead of its save: a screenshot's, from the moment its note
// dialog opens, so that Ctrl-Enter finds the bytes ready and only writes them. The bytes are
// exactly what images::encodePNG gives for the image, and a save uses them only for that very
// image (a crop chosen in the dialog is encoded afresh, and small). Dropping the last reference
// before the encode has begun skips it; one already running finishes and its bytes go with it.
//
//   auto early = gd::PreparedPNG::start(screenshot);   // returns at once
//   gd::Library::shared().save(screenshot, "screenshot", note, folder, tags, done, early);

#include "platform/Image.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gd {

class PreparedPNG {
public:
    // Any thread. Null for a null image.
    static std::shared_ptr<const PreparedPNG> start(Image image);

    const Image& image() const { return image_; }
    // The encoded bytes, absent (with `error`) when the encode failed. Waits while the pool is
    // encoding; when the pool has not begun yet, encodes on the calling thread instead of
    // waiting for it. Any thread; slow on the first call, so not the main thread.
    const std::optional<std::vector<uint8_t>>& bytes(std::string* error = nullptr) const;

    explicit PreparedPNG(Image image) : image_(std::move(image)) {}

private:
    // True when this call did the encode (or found it done); false when another is running it.
    bool encodeUnlessBegun() const;

    const Image image_;
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    mutable bool begun_ = false, finished_ = false;  // guarded by mutex_
    mutable std::optional<std::vector<uint8_t>> bytes_;  // written once, before finished_
    mutable std::string error_;
};

}  // namespace gd
