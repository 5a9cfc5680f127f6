// The still the page may read for its tools: the one on show, by its exact name, and only
// while it is on show.

#include "fakes/ControllerHarness.h"

namespace gd::test {
namespace {

class StillSourceTest : public ControllerHarness {
protected:
    std::optional<std::vector<uint8_t>> ask(const std::string& name) { return web().stillSource(name); }
};

TEST_F(StillSourceTest, Still_ServedByItsNameWhileOnShowOnly)
{
    makeController();
    pageReady();
    ASSERT_TRUE(web().stillSource) << "the window gives the page no still";
    EXPECT_FALSE(ask("")) << "nothing is on show yet";

    app->show();
    while (web().answer("MW.show(")) {}
    ASSERT_EQ(fake.capture.requests.size(), 1u);
    const Image shot = image(64, 32, 5);
    fake.capture.complete(shot);
    runMain();
    const std::string name = app->shownShot;
    ASSERT_FALSE(name.empty());

    auto png = ask(name);
    ASSERT_TRUE(png);
    const Image served = images::decodeData(png->data(), png->size());
    ASSERT_TRUE(served);
    EXPECT_EQ(images::rgbaPixels(served), images::rgbaPixels(shot));

    // Names are compared exactly: no other spelling and no path reaches a still.
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& other : {std::string(), name + "x", "../" + name, "/" + name, lower,
                                     name.substr(0, name.size() - 1), std::string("stills/") + name})
        EXPECT_FALSE(ask(other)) << other;

    // With the frozen picture hidden, the page draws over the live screen: nothing to read.
    post({{"type", "background"}});
    runMain();
    EXPECT_FALSE(ask(name));
    post({{"type", "background"}});
    runMain();
    EXPECT_TRUE(ask(name));

    app->hide();
    while (web().answer("MW.close()")) {}
    runMain();
    EXPECT_FALSE(ask(name)) << "a hidden overlay serves no still";
}

}  // namespace
}  // namespace gd::test
