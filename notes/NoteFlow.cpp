// The note dialog's round trip: the page is asked to open its dialog, answers (for a drawing,
// with the drawing), and later posts a "note" message that saves or cancels. Every answer is
// checked against noteID, which moves on at the start and at the end of every note, so an
// answer for a note that is over is simply dropped.

#include "app/AppDelegate.h"
#include "library/Library.h"
#include "platform/Log.h"

#include <cassert>
#include <limits>

namespace gd {

namespace {

using Json = nlohmann::json;

const Json* member(const Json& payload, const char* key)
{
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const Json& payload, const char* key)
{
    const Json* v = member(payload, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// All strings or nothing: a list with anything else in it is not a list of tags the user
// typed, so none of it is kept.
std::vector<std::string> tagsMember(const Json& payload)
{
    const Json* v = member(payload, "tags");
    if (!v || !v->is_array()) return {};
    std::vector<std::string> tags;
    tags.reserve(v->size());
    for (const Json& tag : *v) {
        if (!tag.is_string()) return {};
        tags.push_back(tag.get<std::string>());
    }
    return tags;
}

}  // namespace

int64_t AppDelegate::beginNote()
{
    assert(mainQueue().isMainThread());
    ++noteID;
    noteOpen = true;
    pending.reset();
    queuedNote.reset();
    return noteID;
}

void AppDelegate::endNote()
{
    assert(mainQueue().isMainThread());
    ++noteID;
    noteOpen = false;
    pending.reset();
    queuedNote.reset();
}

void AppDelegate::openNote(const std::string& kind, Json prefill, std::function<void(std::optional<Json>)> then)
{
    assert(mainQueue().isMainThread());
    // The drawing path has begun its note already and keeps that number for its own steps.
    if (kind != "drawing") beginNote();
    const int64_t id = noteID;

    Json suggestions = Json::object();
    for (const auto& [key, values] : Library::shared().suggestions()) suggestions[key] = values;
    const Json arguments = {
        {"kind", kind},
        {"suggestions", std::move(suggestions)},
        {"prefill", prefill.is_object() ? std::move(prefill) : Json::object()},
        {"shot", showsSnapshot ? Json(shownShot) : Json(nullptr)},
    };

    webView->callAsyncJavaScript(
        "return MW.openNote(kind, suggestions, prefill, shot);", arguments,
        [weak = weakSelf(), id, then = std::move(then)](std::optional<Json> value, std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self || self->noteID != id) return;
            if (error) {
                log("Glimmerdock: could not open the note: " + *error);
                self->endNote();
                // Nothing else holds a capture-only overlay up once its note is gone.
                if (self->captureOnly) self->hide();
                return;
            }
            if (then) then(std::move(value));
        });
}

void AppDelegate::noteFinished(const Json& payload)
{
    assert(mainQueue().isMainThread());
    if (!noteOpen) return;
    if (stringMember(payload, "action") == "save") {
        if (pending)
            saveNote(payload);
        else
            queuedNote = payload;  // the later of two early saves is the one the user meant
        return;
    }
    endNote();
    if (captureOnly) hide();
}

namespace {

// A member that is a JSON integer; numbers with a fraction, strings and the rest are not.
std::optional<int64_t> integerMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

}  // namespace

Image AppDelegate::croppedScreenshot(const Image& image, const Json& payload)
{
    auto crop = payload.is_object() ? payload.find("crop") : payload.end();
    if (!payload.is_object() || crop == payload.end()) return image;
    if (crop->is_object()) {
        auto x = integerMember(*crop, "x"), y = integerMember(*crop, "y");
        auto w = integerMember(*crop, "width"), h = integerMember(*crop, "height");
        // Compared without sums, which could overflow for numbers near the limits.
        if (x && y && w && h && *x >= 0 && *y >= 0 && *w >= 1 && *h >= 1 && *x < image.width() &&
            *y < image.height() && *w <= image.width() - *x && *h <= image.height() - *y) {
            if (Image part = images::crop(image, *x, *y, *w, *h)) return part;
        }
    }
    log("Glimmerdock: the crop does not fit the screenshot; keeping all of it");
    return image;
}

void AppDelegate::saveNote(const Json& payload)
{
    assert(mainQueue().isMainThread());
    if (!pending) return;
    const std::string note = stringMember(payload, "note").value_or("");
    const std::optional<std::string> folder = stringMember(payload, "folder");
    const std::vector<std::string> tags = tagsMember(payload);

    if (pending->kind == "edit") {
        // An edit whose overlay was hidden has lost the path it was about; there is nothing
        // left to update.
        if (editPath) Library::shared().update(*editPath, note, folder, tags);
    } else {
        // The entry's creation time is taken here, so it is the moment of saving.
        const Image image = pending->kind == "screenshot" ? croppedScreenshot(pending->image, payload) : pending->image;
        Library::shared().save(
            image, pending->kind, note, folder, tags,
            [weak = weakSelf(), kind = pending->kind, showing = showCount](const Library::Saved& saved) {
                auto self = weak.lock();
                if (!self) return;
                self->announceSave(kind, saved.path, saved.error);
                // A screenshot's overlay closed with its note; a drawing's stays, and looks
                // just as it did before the save.
                if (kind == "drawing") self->confirmSaveInOverlay(saved.path, saved.error, showing);
            },
            pending->png);
    }
    endNote();
    if (captureOnly) hide();
}

}  // namespace gd
