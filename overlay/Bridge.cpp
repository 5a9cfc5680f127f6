#include "app/AppDelegate.h"

#include <algorithm>
#include <cassert>

namespace gd {

namespace {

// "shots" counts only as a whole list of strings; anything else is the empty list.
std::vector<std::string> stringList(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return {};
    std::vector<std::string> list;
    list.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_string()) return {};
        list.push_back(item.get<std::string>());
    }
    return list;
}

}  // namespace

void AppDelegate::userContentControllerDidReceive(const Json& body)
{
    assert(mainQueue().isMainThread());
    // The page is outside input: anything ill-formed is dropped without a word.
    if (!body.is_object()) return;
    auto typeIt = body.find("type");
    if (typeIt == body.end() || !typeIt->is_string()) return;
    const std::string& type = typeIt->get_ref<const std::string&>();

    if (type == "ready") {
        overlayDidLoad();
    } else if (type == "exit") {
        hide();
    } else if (type == "editing") {
        auto value = body.find("value");
        window->isEditingText = value != body.end() && value->is_boolean() && value->get<bool>();
    } else if (type == "history") {
        auto json = body.find("json");
        if (json == body.end() || !json->is_string()) return;
        pageHistory = json->get<std::string>();
        std::vector<std::string> shots = stringList(body, "shots");
        // The still goes to the history queue before the history file, so it is on disk before
        // the pruning that keeps it.
        if (std::find(shots.begin(), shots.end(), sessionShot) != shots.end()) {
            sessionShotWanted = true;
            saveSessionShot();
        }
        saveHistory(json->get_ref<const std::string&>(), shots);
    } else if (type == "background") {
        toggleSnapshot();
    } else if (type == "board") {
        auto shot = body.find("shot");
        if (shot != body.end() && shot->is_string())
            showBoardShot(shot->get<std::string>());
        else
            showBoardShot(std::nullopt);
    } else if (type == "note") {
        noteFinished(body);
    } else if (type == "copy") {
        copyNoteImage(body);
    } else if (type == "librarySearch") {
        searchForPage(body);
    } else if (type == "libraryAction") {
        actOnSearchResult(body);
    }
}

}  // namespace gd
