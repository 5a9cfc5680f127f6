#pragma once
// ATTENTION: not tar. An archive is JSON text, [{"name": …, "type": "-", "data": …}, …], made
// by FakeUnpacker::pack(); every file is unpacked executable. It refuses nothing itself (the
// rules are the updater's), but a member that would land outside the folder, or a link, fails
// the test instead of being written. It keeps every archive it was handed, so a test can
// compare what was unpacked with what was signed; `afterList` runs between listing and
// unpacking, and `failAfter` makes unpacking fail once that many members are written.

#include "platform/Unpacker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace gd::test {

class FakeUnpacker final : public Unpacker {
public:
    struct Entry {
        std::string name;
        char type = '-';
        std::string data;
    };

    static std::string pack(const std::vector<Entry>& entries)
    {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : entries) out.push_back({{"name", e.name}, {"type", std::string(1, e.type)}, {"data", e.data}});
        return out.dump();
    }
    // The members of a bundle of `build`, as makeBundle() writes one.
    static std::string bundle(const std::string& build)
    {
        return pack({{"Glimmerdock.app/", 'd', ""},
                     {"Glimmerdock.app/Info.json", '-',
                      nlohmann::json{{"CFBundleIdentifier", "org.glimmerdock.Glimmerdock"}, {"CFBundleVersion", build}}
                          .dump()},
                     {"Glimmerdock.app/bin/", 'd', ""},
                     {"Glimmerdock.app/bin/glimmerdock", '-', "#!/bin/sh\necho build " + build + "\n"}});
    }

    bool list(std::span<const uint8_t> archive, std::vector<ArchiveMember>& members, std::string* error) override
    {
        listed.emplace_back(archive.begin(), archive.end());
        auto entries = parse(archive, error);
        if (!entries) return false;
        members.clear();
        for (const auto& e : *entries) members.push_back({e.name, e.type});
        if (afterList) afterList();
        return true;
    }

    bool extract(std::span<const uint8_t> archive, const std::string& folder, std::string* error) override
    {
        namespace fs = std::filesystem;
        extracted.emplace_back(archive.begin(), archive.end());
        auto entries = parse(archive, error);
        if (!entries) return false;
        int written = 0;
        for (const auto& e : *entries) {
            if (failAfter && written == *failAfter) {
                *error = "tar failed: unexpected end of file";
                return false;
            }
            const fs::path target = fs::weakly_canonical(fs::path(folder) / e.name);
            const std::string inside = fs::weakly_canonical(folder).string() + "/";
            if (!(target.string() + "/").starts_with(inside)) {
                ADD_FAILURE() << "asked to unpack " << e.name << " outside " << folder;
                *error = "outside";
                return false;
            }
            if (e.type == 'd') {
                fs::create_directories(target);
            } else if (e.type == '-') {
                fs::create_directories(target.parent_path());
                std::ofstream(target, std::ios::binary) << e.data;
                fs::permissions(target, fs::perms::owner_all);
            } else {
                ADD_FAILURE() << "asked to unpack " << e.name << " of type " << e.type;
                *error = "not a file";
                return false;
            }
            ++written;
        }
        return true;
    }

    std::vector<std::string> listed, extracted;  // every archive handed over, in order
    std::function<void()> afterList;
    std::optional<int> failAfter;

private:
    static std::optional<std::vector<Entry>> parse(std::span<const uint8_t> archive, std::string* error)
    {
        auto json = nlohmann::json::parse(archive.begin(), archive.end(), nullptr, false);
        if (!json.is_array()) {
            *error = "tar failed: not an archive";
            return std::nullopt;
        }
        std::vector<Entry> out;
        for (const auto& e : json)
            out.push_back({e.value("name", ""), e.value("type", "-").c_str()[0], e.value("data", "")});
        return out;
    }
};

}  // namespace gd::test
