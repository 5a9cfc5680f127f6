#include "app/AppDelegate.h"
#include "platform/RegularFile.h"

#include <cassert>

namespace gd {

void AppDelegate::showBoardShot(std::optional<std::string> name)
{
    assert(mainQueue().isMainThread());
    pendingCopy.reset();  // a copy in flight was made over the image that is now going away

    std::optional<std::string> board;
    if (name && *name != sessionShot) board = std::move(name);
    boardShot = board;

    if (board) {
        if (auto file = shotURL(*board)) {
            // The image on show stays until the load is in hand; the result applies only within
            // this showing and only while this name is still the chosen one.
            std::weak_ptr<AppDelegate> weak = weakSelf();
            globalQueue(QoS::UserInitiated, [weak, token = showCount, board = *board, file = *file,
                                              stills = shotsURL()] {
                // A still is read only from our own folder: neither a linked stills folder nor
                // a link in it is followed (decodeFile never follows the last component).
                Image image = files::isSymbolicLink(stills) ? Image() : images::decodeFile(file);
                mainQueue().async([weak, token, board, image] {
                    auto self = weak.lock();
                    if (!self || self->showCount != token || self->boardShot != board) return;
                    if (image) {
                        self->shown = image;
                        self->shownShot = board;
                    } else {
                        self->boardShot.reset();
                        self->shown = self->snapshot;
                        self->shownShot = self->sessionShot;
                    }
                    self->updateFrozenView();
                });
            });
            return;
        }
    }
    boardShot.reset();
    shown = snapshot;
    shownShot = sessionShot;
    updateFrozenView();
}

}  // namespace gd
