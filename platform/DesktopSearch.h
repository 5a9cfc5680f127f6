#pragma once
// The desktop's own search (GNOME Shell's overview, KDE's KRunner) asking this program for
// matches over the session bus. The platform speaks the protocols; the controller answers.
//
//   search.start({.find = ..., .describe = ..., .activate = ...});

#include <functional>
#include <string>
#include <vector>

namespace gd {

class DesktopSearch {
public:
    struct Result {
        std::string id;           // stable for the desktop to hand back: a library relative path
        std::string name;         // the first line the desktop shows
        std::string description;  // the second: note, tags, the matching line of text
        std::string iconFile;     // an image file the desktop may show as the icon; may be empty
        double relevance = 0;     // 0…1, best first
    };
    struct Handlers {
        // The best matches for the words, at most `limit`.
        std::function<std::vector<Result>(const std::string& query, size_t limit)> find;
        // What to show for an id given earlier; absent fields are empty.
        std::function<Result(const std::string& id, const std::string& query)> describe;
        // The user chose this result.
        std::function<void(const std::string& id)> activate;
        // The user asked for the search in the program itself.
        std::function<void(const std::string& query)> launch;
    };

    virtual ~DesktopSearch() = default;
    // Offers the services on the session bus; the handlers are called on the main thread.
    // Called once, on the main thread. A bus that cannot be reached is logged, not fatal.
    virtual void start(Handlers handlers) = 0;
};

}  // namespace gd
