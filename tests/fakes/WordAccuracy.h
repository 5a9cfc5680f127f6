#pragma once
// How much of a known text recognition found: words compared in order, ignoring case and the
// punctuation at their edges. Shared by the recognition tests and the recognition benchmark so
// that both measure the same thing.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace gd::test {

inline std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        size_t b = 0, e = word.size();
        while (b < e && std::ispunct(static_cast<unsigned char>(word[b]))) ++b;
        while (e > b && std::ispunct(static_cast<unsigned char>(word[e - 1]))) --e;
        if (e > b) out.push_back(word.substr(b, e - b));
        word.clear();
    };
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            flush();
        else
            word += char(std::tolower(static_cast<unsigned char>(c)));
    }
    flush();
    return out;
}

// The share of the expected words found in order (longest common subsequence).
inline double wordsInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& found)
{
    if (expected.empty()) return 1.0;
    std::vector<std::vector<int>> lcs(expected.size() + 1, std::vector<int>(found.size() + 1, 0));
    for (size_t i = 1; i <= expected.size(); ++i)
        for (size_t j = 1; j <= found.size(); ++j)
            lcs[i][j] = expected[i - 1] == found[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    return double(lcs[expected.size()][found.size()]) / double(expected.size());
}

}  // namespace gd::test
