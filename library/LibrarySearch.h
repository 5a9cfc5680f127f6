#pragma once
// Finding library images by the words of their note, tags, folder, file name and recognised
// text. A Catalog folds every item once; each query then only looks words up.
//
//   auto found = gd::search::searchLibrary(gd::Library::shared(), "recei total");
//   for (size_t i = 0; i < found.size(); ++i) print(found[i].path);   // best first

#include "library/Library.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gd::search {

// An index item as search sees it; members missing from the index, or of another type,
// are empty.
struct Item {
    std::string path;  // the relative path: "a.png" or "Folder/a.png"
    std::string note;
    std::vector<std::string> tags;
    std::string text;  // recognised text, one line per line
    double createdAt = 0;
    bool operator==(const Item&) const = default;
};

// Every word of the query occurs, as a word or the start of one, somewhere in the item.
// Better matches first: words in the note or tags above the folder and file name, those
// above recognised text; then words closer together; then newer; then by path. Immutable
// once built, so any thread may query it.
class Catalog {
public:
    explicit Catalog(std::vector<Item> items);

    // Indices into the items, best first. A query without words matches nothing.
    std::vector<size_t> find(std::string_view query) const;
    size_t size() const { return entries_.size(); }
    const Item& item(size_t index) const;

    // One item folded: shared, unchanged, by the catalogs made after other items changed.
    struct Entry;
    // A word of the catalog with its label: labels ascend with the words, so the words that
    // begin with a query word are one run of labels, and they stay put when words come and go.
    struct Word {
        std::string text;
        uint32_t label = 0;
    };

private:
    friend class Folding;
    Catalog() = default;
    std::vector<std::shared_ptr<const Entry>> entries_;
    std::shared_ptr<const std::vector<Word>> vocabulary_;  // every word some item holds, sorted
    // Beside entries_, what every query reads of each, in one array: a query over a large
    // library looks at every item, and one fewer pointer to follow per item is felt.
    struct Row {
        const uint32_t* words;
        const uint8_t* fields;
        uint32_t count;
        double createdAt;
    };
    std::vector<Row> rows_;
};

// The first line of the item's text that holds a word of the query; empty when none does.
std::string matchingLine(const Item& item, std::string_view query);

// A stretch of shown text; `hit` when it is a word the query found.
struct Piece {
    std::string text;
    bool hit = false;
    bool operator==(const Piece&) const = default;
};
// `text` cut at word edges, with the words that begin with a word of the query marked as
// hits (punctuation at a word's edges stays outside the hit). The pieces joined give `text`
// back, byte for byte; neighbours are never both hits or both not.
std::vector<Piece> highlighted(std::string_view text, std::string_view query);

// Matches, best first, pointing into the catalog they came from (kept alive with them), so
// that a common word over a big library copies no text.
struct Found {
    std::shared_ptr<const Catalog> catalog;
    std::vector<size_t> indices;
    size_t size() const { return indices.size(); }
    const Item& operator[](size_t i) const { return catalog->item(indices[i]); }
};

// The library's items that match. The folded catalog is kept between calls; after a change of
// the index only the items that changed are folded again. Safe on any thread.
Found searchLibrary(const Library& library, std::string_view query);

// The index items of these relative paths as JSON text, as the index holds them; an empty
// object for a path with no item. Safe on any thread.
std::vector<std::string> itemsJSON(const Library& library, const std::vector<std::string>& paths);

}  // namespace gd::search
