/*
 * Points the process-wide Library at a folder made for one test, so that its files, settings and
 * log lines can be checked in isolation. SetUp installs the queue and defaults before a test
 * touches the library, and TearDown finishes the queued jobs while both still exist. The helpers
 * write files and index text straight to disk and read the index back from there, so a test
 * compares what was stored and not what the library remembers.
 */
#pragma once
// A library in a fresh temporary folder, with the "libraryPath" default pointing at it, a
// manual main queue and the log lines captured. Every test drains the library before the
// folder goes.

#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "library/Library.h"
#include "platform/Image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace gd::test {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not
        // the path object.
        std::string tmpl = (fs::temp_directory_path() / "gd-library-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        temp = tmpl;
        // The root is only named here. The helpers create it when they write, which lets a test
        // see what happens while it is missing.
        root = temp + "/Library";
        setMainQueue(&mainQueue);
        defaults.setString("libraryPath", root);
        setDefaults(&defaults);
    }
    void TearDown() override
    {
        library().drainForTesting();
        // The shared library outlives the test, so a recognizer left in place could be called
        // after the locals it captured are gone.
        library().setRecognizerForTesting({});
        std::error_code ec;
        fs::remove_all(temp, ec);
    }

    static Library& library() { return Library::shared(); }

    std::string at(const std::string& rel) const { return root + "/" + rel; }

    // Any bytes: enough for the operations that never decode the file.
    void touch(const std::string& rel, const std::string& bytes = "not decoded") const
    {
        fs::create_directories(fs::path(at(rel)).parent_path());
        std::ofstream(at(rel), std::ios::binary) << bytes;
    }

    // A real PNG of one colour.
    void writeImage(const std::string& rel, int width = 8, int height = 6) const
    {
        fs::create_directories(fs::path(at(rel)).parent_path());
        std::vector<uint8_t> pixels(size_t(width) * height * 4, 200);
        Image image = images::fromPixels(width, height, PixelFormat::RGBA8, pixels.data());
        Outcome written = images::writePNG(image, at(rel));
        ASSERT_TRUE(written) << written.error();
    }

    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void writeIndexText(const std::string& text) const
    {
        fs::create_directories(root);
        std::ofstream(at(".glimmerdock.json"), std::ios::binary) << text;
    }
    void writeItems(const nlohmann::json& items) const
    {
        writeIndexText(nlohmann::json{{"version", 1}, {"items", items}}.dump());
    }
    std::string indexText() const { return readFile(at(".glimmerdock.json")); }
    nlohmann::json items() const
    {
        // With exceptions off, text that does not parse gives a discarded value, which is not an
        // object, so a damaged or missing index reads as null.
        auto top = nlohmann::json::parse(indexText(), nullptr, false);
        return top.is_object() && top.contains("items") ? top["items"] : nlohmann::json();
    }

    std::string temp, root;
    ManualMainQueue mainQueue;
    MemoryDefaults defaults;
    LogCapture logs;
};

}  // namespace gd::test
