// Opening a library file again to change its note, folder and tags: the file is decoded off
// the main thread and held frozen in capture-only mode with an "edit" note prefilled from its
// index entry. Saving updates the entry; the pixels are never written again.

#include "app/AppDelegate.h"
#include "library/Library.h"
#include "platform/Log.h"

#include <algorithm>
#include <cassert>

namespace gd {

namespace {

// A file larger than the screen in points is shown at its pixel density, so that it fits the
// screen without being cut; a file taken on this screen keeps one pixel per device pixel.
double editScale(const Image& image, const Screen& screen)
{
    double scale = screen.backingScaleFactor;
    if (screen.frame.size.width > 0) scale = std::max(scale, image.width() / screen.frame.size.width);
    if (screen.frame.size.height > 0) scale = std::max(scale, image.height() / screen.frame.size.height);
    return scale;
}

}  // namespace

void AppDelegate::edit(const std::string& filePath)
{
    assert(mainQueue().isMainThread());
    // A capture or another edit is loading: one image on its way at a time.
    if (takingScreenshot) return;
    if (isShown) {
        // Hiding ends any note; the panel needs its close to finish before it can hold the
        // file, so the request comes back once the page has had time to close.
        hide();
        mainQueue().after(0.6, [weak = weakSelf(), filePath] {
            if (auto self = weak.lock()) self->edit(filePath);
        });
        return;
    }

    const std::optional<Library::Entry> entry = Library::shared().entry(filePath);
    if (!entry) {
        log("Glimmerdock: " + quotedForLog(filePath) + " isn't in the library");
        return;
    }
    const std::optional<Screen> screen = screenUnderMouse();
    if (!screen) return;

    takingScreenshot = true;
    globalQueue(QoS::UserInitiated, [weak = weakSelf(), entry = *entry, screen = *screen] {
        if (weak.expired()) return;
        // Whatever becomes of the file (gone, a FIFO, a link out of the library, too large,
        // not a picture), the answer comes back below and the busy flag is cleared there:
        // a flag left set would refuse every later screenshot and hold back every update.
        // The entry's path is the one the file resolved to inside the library.
        Image image = Library::shared().image(entry.path);
        mainQueue().async([weak, image = std::move(image), entry, screen] {
            auto self = weak.lock();
            if (!self) return;
            self->takingScreenshot = false;
            // A showing that began while the file loaded owns the panel now.
            if (image && !self->isShown) {
                self->editPath = entry.path;
                const Json prefill = {
                    {"note", entry.note},
                    {"folder", entry.folder.value_or("")},
                    {"tags", entry.tags},
                };
                self->showHeld(image, screen, "edit", editScale(image, screen), prefill);
            }
            // An update held back while the file loaded may go in now.
            self->installUpdateIfIdle();
        });
    });
}

}  // namespace gd
