// The overlay's library view: the page sends what the user types, the library is searched
// off the main thread, and the page gets back the best matches with their thumbnails through
// a scheme only it may load. The page answers by asking to edit, copy, open or show one of
// the results it was given, and nothing else: every id it names must be one it was sent in
// this showing, so a page gone wrong can reach no file the user was not shown.

#include "app/AppDelegate.h"

#include "library/Library.h"
#include "library/LibrarySearch.h"
#include "platform/Log.h"
#include "platform/Thumbnails.h"
#include "platform/UnicodeText.h"

#include <glib.h>

#include <cassert>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace gd {

namespace {

// A page of thumbnails: more than fit on a screen, few enough to make them all at once.
constexpr size_t kMaxResults = 60;
// What a person types: anything longer is cut here, at a character's edge, before folding.
constexpr size_t kMaxQueryBytes = 4096;
// Shown texts are cut short; a note or a line of recognised text can be arbitrarily long.
constexpr size_t kMaxShownCharacters = 400;
// The page counts its queries with a JavaScript number: only whole numbers it can hold exactly.
constexpr double kMaxSequence = 9007199254740991.0;

std::optional<int64_t> sequenceOf(const nlohmann::json& body)
{
    auto it = body.find("seq");
    if (it == body.end() || !it->is_number()) return std::nullopt;
    const double seq = it->get<double>();
    if (!std::isfinite(seq) || seq < 0 || seq > kMaxSequence || std::floor(seq) != seq) return std::nullopt;
    return int64_t(seq);
}

std::optional<std::string> stringMember(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json piecesJSON(const std::string& text, const std::string& query)
{
    nlohmann::json pieces = nlohmann::json::array();
    for (auto& piece : search::highlighted(text::prefixGraphemes(text, kMaxShownCharacters), query))
        pieces.push_back({{"text", std::move(piece.text)}, {"hit", piece.hit}});
    return pieces;
}

// One result as the page shows it; every member is plain data for the page to put in text.
nlohmann::json describe(const search::Item& item, const std::string& query)
{
    const size_t slash = item.path.rfind('/');
    const std::string name = slash == std::string::npos ? item.path : item.path.substr(slash + 1);
    const size_t first = item.path.find('/');
    const std::string folder = first == std::string::npos ? "" : item.path.substr(0, first);
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& tag : item.tags) tags.push_back(text::prefixGraphemes(tag, kMaxShownCharacters));
    return {
        {"id", item.path},
        {"name", name},
        {"folder", folder},
        {"note", piecesJSON(item.note, query)},
        {"tags", std::move(tags)},
        {"line", piecesJSON(search::matchingLine(item, query), query)},
        {"time", std::isfinite(item.createdAt) ? item.createdAt : 0.0},
    };
}

struct Answer {
    nlohmann::json results = nlohmann::json::array();
    std::vector<std::string> ids;
};

// Runs on the shared pool.
Answer searchFor(const std::string& query)
{
    Library& library = Library::shared();
    const std::string root = library.root();
    const search::Found found = search::searchLibrary(library, query);
    Answer answer;
    for (size_t i = 0; i < found.size() && answer.ids.size() < kMaxResults; ++i) {
        std::error_code ec;
        if (!std::filesystem::exists(root + "/" + found[i].path, ec)) continue;  // gone since it was indexed
        answer.results.push_back(describe(found[i], query));
        answer.ids.push_back(found[i].path);
    }
    return answer;
}

// The absolute path of a library file by its relative path, when that path resolves to that
// same file inside the library: never a way out of it.
std::optional<std::string> libraryFile(const std::string& id)
{
    const std::string path = Library::shared().root() + "/" + id;
    const std::optional<Library::Entry> entry = Library::shared().entry(path);
    if (!entry || entry->path != id) return std::nullopt;
    return path;
}

std::optional<std::vector<uint8_t>> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return bytes;
}

}  // namespace

void AppDelegate::clearSearchView()
{
    searchShown.clear();
    searchAsked = -1;
    searchQueued.reset();
}

void AppDelegate::searchForPage(const Json& body)
{
    assert(mainQueue().isMainThread());
    if (!isShown) return;
    const std::optional<int64_t> seq = sequenceOf(body);
    std::optional<std::string> query = stringMember(body, "query");
    if (!seq || !query) return;
    // An answer to an older query would only be dropped by the page.
    if (*seq <= searchAsked) return;
    searchAsked = *seq;
    if (query->size() > kMaxQueryBytes) *query = text::prefixGraphemes(*query, std::string::npos, kMaxQueryBytes);
    // One search at a time: the words typed while it runs wait, and only the last of them runs.
    if (searchRunning) {
        searchQueued = std::make_pair(*seq, std::move(*query));
        return;
    }
    startSearch(*seq, std::move(*query));
}

void AppDelegate::startSearch(int64_t seq, std::string query)
{
    assert(mainQueue().isMainThread());
    searchRunning = true;
    globalQueue(QoS::UserInitiated, [weak = weakSelf(), seq, query = std::move(query), token = showCount] {
        if (weak.expired()) return;
        Answer answer = searchFor(query);
        mainQueue().async([weak, seq, token, answer = std::move(answer)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->searchRunning = false;
            if (self->isShown && self->showCount == token && seq == self->searchAsked) {
                self->searchShown.insert(answer.ids.begin(), answer.ids.end());
                self->webView->callAsyncJavaScript(
                    "if (window.MW && MW.libraryResults) MW.libraryResults(seq, results); return true;",
                    {{"seq", seq}, {"results", std::move(answer.results)}}, nullptr);
            }
            if (auto next = std::exchange(self->searchQueued, std::nullopt))
                self->startSearch(next->first, std::move(next->second));
        });
    });
}

void AppDelegate::actOnSearchResult(const Json& body)
{
    assert(mainQueue().isMainThread());
    if (!isShown) return;
    const std::optional<std::string> id = stringMember(body, "id");
    const std::optional<std::string> action = stringMember(body, "action");
    if (!id || !action) return;
    if (*action != "edit" && *action != "copy" && *action != "open" && *action != "show") {
        log("Glimmerdock: the library view asked for an unknown action " + quotedForLog(*action));
        return;
    }
    if (!searchShown.count(*id)) {
        log("Glimmerdock: the library view asked for " + quotedForLog(*id) + ", which it was not shown");
        return;
    }
    // The index may have changed since the result was sent: only a file it still names, and
    // that resolves to that same entry inside the library.
    const std::optional<std::string> file = libraryFile(*id);
    if (!file) {
        log("Glimmerdock: " + quotedForLog(*id) + " isn't in the library");
        return;
    }
    const std::string& path = *file;

    if (*action == "edit") {
        // As glimmerdock://edit does; edit() first closes the overlay that holds the view.
        whenOverlayReady([path](AppDelegate& app) { app.edit(path); });
    } else if (*action == "open") {
        hide();
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri) platform.desktop.openURL(uri);
        g_free(uri);
    } else if (*action == "show") {
        hide();
        if (platform.notifications) {
            platform.notifications->showInFileManager(path);
        } else {
            gchar* uri = g_filename_to_uri(std::filesystem::path(path).parent_path().c_str(), nullptr, nullptr);
            if (uri) platform.desktop.openURL(uri);
            g_free(uri);
        }
    } else {
        // The overlay stays up until the clipboard has the picture: on Wayland only a client
        // with the keyboard may set it.
        globalQueue(QoS::UserInitiated, [weak = weakSelf(), key = *id, token = showCount] {
            if (weak.expired()) return;
            Image image = Library::shared().image(key);
            std::optional<std::vector<uint8_t>> png = image ? images::encodePNG(image) : std::nullopt;
            mainQueue().async([weak, key, token, png = std::move(png)]() mutable {
                auto self = weak.lock();
                if (!self || !self->isShown || self->showCount != token) return;
                if (!png) {
                    log("Glimmerdock: could not copy " + quotedForLog(key) + ": it is not a readable image");
                    self->platform.desktop.beep();
                    return;
                }
                if (!self->platform.desktop.setClipboardPNG(std::move(*png))) {
                    log("Glimmerdock: the clipboard refused " + quotedForLog(key));
                    self->platform.desktop.beep();
                    return;
                }
                log("Glimmerdock: copied " + key);
                self->hide();
            });
        });
    }
}

void AppDelegate::thumbnailForPage(const std::string& id, WebView::ThumbnailReply reply)
{
    assert(mainQueue().isMainThread());
    if (!isShown || !searchShown.count(id)) return reply(std::nullopt);
    const std::optional<std::string> file = libraryFile(id);
    if (!file) return reply(std::nullopt);
    // The page may ask again before the first thumbnail is made (its list is drawn afresh as
    // the user types): one making, every request answered by it.
    auto [waiting, first] = thumbnailsMaking.try_emplace(*file);
    waiting->second.push_back(std::move(reply));
    if (!first) return;
    globalQueue(QoS::UserInitiated, [weak = weakSelf(), file = *file] {
        std::optional<std::vector<uint8_t>> png;
        if (Result<std::string> thumb = thumbnails::make(file, thumbnails::Size::Large))
            png = readBytes(*thumb);
        else
            log("Glimmerdock: no thumbnail for " + quotedForLog(file) + ": " + thumb.error());
        mainQueue().async([weak, file, png = std::move(png)] {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->thumbnailsMaking.find(file);
            if (it == self->thumbnailsMaking.end()) return;
            std::vector<WebView::ThumbnailReply> replies = std::move(it->second);
            self->thumbnailsMaking.erase(it);
            for (auto& reply : replies) reply(png);
        });
    });
}

}  // namespace gd
