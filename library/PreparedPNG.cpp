/*
 * Encodes an image at most once. The queued pool job and callers wanting the bytes race to claim
 * the work under the mutex. The winner encodes unlocked, then publishes the result under the mutex
 * and wakes the rest.
 */
#include "library/PreparedPNG.h"

#include "platform/Dispatch.h"

namespace gd {

std::shared_ptr<const PreparedPNG> PreparedPNG::start(Image image)
{
    if (!image) return nullptr;
    auto prepared = std::make_shared<const PreparedPNG>(std::move(image));
    // The pool holds it only weakly: a dialog cancelled before the pool got to it costs nothing.
    globalQueue(QoS::UserInitiated, [weak = std::weak_ptr<const PreparedPNG>(prepared)] {
        if (auto self = weak.lock()) self->encodeUnlessBegun();
    });
    return prepared;
}

bool PreparedPNG::encodeUnlessBegun() const
{
    {
        std::lock_guard lock(mutex_);
        // False means claimed but not yet published, so bytes() has to wait.
        if (begun_) return finished_;
        begun_ = true;
    }
    std::string error;
    std::optional<std::vector<uint8_t>> encoded = images::encodePNG(image_, &error);
    {
        std::lock_guard lock(mutex_);
        bytes_ = std::move(encoded);
        error_ = std::move(error);
        finished_ = true;
    }
    done_.notify_all();
    return true;
}

const std::optional<std::vector<uint8_t>>& PreparedPNG::bytes(std::string* error) const
{
    if (!encodeUnlessBegun()) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_; });
    }
    // Read without the lock: finished_ was set or seen under mutex_ first, and nothing writes
    // bytes_ or error_ afterwards.
    if (error && !bytes_) *error = error_;
    return bytes_;
}

}  // namespace gd
