/*
 * Turns command-line words into one library search and prints the hits. The arguments become a
 * query, the library answers with ranked relative paths, those whose files are gone are dropped,
 * and the rest go out as plain lines or as one JSON array. The exit status counts only the paths
 * that survived.
 */
#include "app/SearchCommand.h"

#include "library/Library.h"
#include "library/LibrarySearch.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace gd {

std::optional<int> searchCommand(int argc, char** argv, std::FILE* out)
{
    if (argc < 2 || std::string_view(argv[1]) != "--search") return std::nullopt;
    bool json = false, wordsOnly = false;
    std::string query;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!wordsOnly && arg == "--json") {
            json = true;
            continue;
        }
        // After "--" the options lose their meaning: `--search -- --json` looks for the word
        // "--json".
        if (!wordsOnly && arg == "--") {
            wordsOnly = true;
            continue;
        }
        if (!query.empty()) query += ' ';
        query += arg;
    }

    Library& library = Library::shared();
    const std::string root = library.root();
    search::Found found = search::searchLibrary(library, query);
    // The index keeps an entry for a while after its file has gone; only files that are
    // there are worth printing.
    std::vector<std::string> keys, paths;
    // Keys and paths grow together, so index i means the same file in both; the JSON branch pairs
    // items[i] with paths[i].
    for (size_t i = 0; i < found.size(); ++i) {
        std::string path = root + "/" + found[i].path;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        keys.push_back(found[i].path);
        paths.push_back(std::move(path));
    }

    if (json) {
        std::vector<std::string> items = search::itemsJSON(library, keys);
        nlohmann::ordered_json answer = nlohmann::ordered_json::array();
        for (size_t i = 0; i < paths.size(); ++i) {
            nlohmann::ordered_json item = nlohmann::ordered_json::parse(items[i], nullptr, false);
            // An item that does not parse becomes {}, so its path is still listed.
            if (item.is_discarded()) item = nlohmann::ordered_json::object();
            answer.push_back({{"path", paths[i]}, {"item", std::move(item)}});
        }
        // File names may hold bytes that are not UTF-8; replace substitutes them where dump would
        // otherwise throw.
        std::string text = answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), out);
    } else {
        for (const auto& path : paths) std::fprintf(out, "%s\n", path.c_str());
    }
    std::fflush(out);
    return paths.empty() ? 1 : 0;
}

}  // namespace gd
