// Registration of the two hot keys and the dispatch of their presses.

#include "fakes/ControllerHarness.h"

namespace gd::test {
namespace {

constexpr uint32_t kSignature = 0x4D4B5752;  // "MKWR"

class HotKeysTest : public ControllerHarness {
protected:
    void SetUp() override
    {
        ControllerHarness::SetUp();
        makeController();
    }
};

TEST_F(HotKeysTest, Register_TableInOrder)
{
    app->registerHotKeys();
    ASSERT_EQ(fake.hotKeys.registered.size(), 2u);
    const auto& g = fake.hotKeys.registered[0];
    const auto& s = fake.hotKeys.registered[1];
    EXPECT_EQ((std::vector<uint32_t>{g.keyCode, g.modifiers, g.signature, g.id}),
              (std::vector<uint32_t>{5, 2048, kSignature, 1}));
    EXPECT_EQ((std::vector<uint32_t>{s.keyCode, s.modifiers, s.signature, s.id}),
              (std::vector<uint32_t>{1, 2560, kSignature, 2}));
    EXPECT_EQ(app->hotKeyRefs, (std::vector<HotKeyRef>{1001, 1002}));
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: could not register"));
    EXPECT_EQ(g.displayName, "⌥G") << "what a shortcut service shows the user";
    EXPECT_EQ(s.displayName, "⌥⇧S");
}

// A desktop that asks the user answers later, in its own order: each answer counts when it
// comes, a refusal costs its line then, and the key that was granted works.
TEST_F(HotKeysTest, Register_LateAnswersInAnyOrder)
{
    fake.hotKeys.holdAnswers = true;
    app->registerHotKeys();
    ASSERT_EQ(fake.hotKeys.pending.size(), 2u) << "both asked for before any answer";
    EXPECT_TRUE(app->hotKeyRefs.empty());
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: could not register"));

    fake.hotKeys.answer(2, hotkeystatus::kRefused);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Glimmerdock: could not register ⌥⇧S (status -13)"}));
    fake.hotKeys.answer(1, 0);
    EXPECT_EQ(app->hotKeyRefs, (std::vector<HotKeyRef>{1001}));
    EXPECT_EQ(logs.lines().size(), 1u);

    pageReady();
    fake.hotKeys.press(kSignature, 1);
    runMain();
    EXPECT_TRUE(app->isShown);
}

// An answer that arrives after the controller has gone touches nothing.
TEST_F(HotKeysTest, Register_AnswerAfterControllerIsGone)
{
    fake.hotKeys.holdAnswers = true;
    app->registerHotKeys();
    app->historyQueue->drain();
    app.reset();
    fake.hotKeys.answer(1, hotkeystatus::kTimedOut);
    fake.hotKeys.answer(2, 0);
    EXPECT_FALSE(logs.containsPrefix("Glimmerdock: could not register"));
}

TEST_F(HotKeysTest, Register_FailureLogsStatusAndOtherKeyWorks)
{
    struct Case {
        std::map<uint32_t, int> failures;
        std::vector<std::string> lines;
        std::vector<HotKeyRef> refs;
    };
    const Case cases[] = {
        {{{2, 10}}, {"Glimmerdock: could not register ⌥⇧S (status 10)"}, {1001}},
        {{{1, -9878}}, {"Glimmerdock: could not register ⌥G (status -9878)"}, {1002}},
        {{{1, 10}, {2, 2}},
         {"Glimmerdock: could not register ⌥G (status 10)", "Glimmerdock: could not register ⌥⇧S (status 2)"},
         {}},
    };
    for (const Case& c : cases) {
        logs.clear();
        app->hotKeyRefs.clear();
        fake.hotKeys.registered.clear();
        fake.hotKeys.failures = c.failures;
        app->registerHotKeys();
        EXPECT_EQ(logs.lines(), c.lines);
        EXPECT_EQ(app->hotKeyRefs, c.refs);
        EXPECT_EQ(fake.hotKeys.registered.size(), 2u) << "a failure never stops the next row";
    }
}

// A desktop that refused the keys, or never answered, is told to the user once, whatever
// number of keys it kept; one that simply has no way to give keys, or an X11 key another
// program holds, has only its lines.
TEST_F(HotKeysTest, Register_RefusedOrUnansweredIsOneNotice)
{
    struct Case {
        std::map<uint32_t, int> failures;
        size_t notices;
    };
    const Case cases[] = {
        {{{1, hotkeystatus::kRefused}, {2, hotkeystatus::kRefused}}, 1},
        {{{1, hotkeystatus::kTimedOut}}, 1},
        {{{1, hotkeystatus::kNotOffered}, {2, hotkeystatus::kNotOffered}}, 0},
        {{{2, 10}}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        fake.notifications.shown.clear();
        app->toldKeysRefused = false;
        fake.hotKeys.registered.clear();
        fake.hotKeys.failures = c.failures;
        app->registerHotKeys();
        ASSERT_EQ(fake.notifications.shown.size(), c.notices) << "failures: " << c.failures.size();
        if (c.notices) EXPECT_NE(fake.notifications.shown[0].notice.body.find("glimmerdock://draw"), std::string::npos);
    }
    // Registered again in the same run (the desktop asked again and refused again): still one.
    fake.notifications.shown.clear();
    fake.hotKeys.failures = {{1, hotkeystatus::kRefused}};
    app->registerHotKeys();
    app->registerHotKeys();
    EXPECT_EQ(fake.notifications.shown.size(), 1u);
}

// A platform that answers success without handing out a reference has not registered the key.
class NullRefHotKeys final : public HotKeys {
public:
    void installHandler(Handler) override {}
    void registerHotKey(uint32_t, uint32_t, uint32_t, uint32_t, const std::string&, Completion completion) override
    {
        completion(0, 0);
    }
};

TEST_F(HotKeysTest, Register_ZeroReferenceCountsAsFailure)
{
    NullRefHotKeys keys;
    auto other = AppDelegate::create(Platform{fake.windows, fake.screens, fake.capture, keys, fake.desktop,
                                              fake.loginItem, nullptr});
    other->registerHotKeys();
    EXPECT_TRUE(other->hotKeyRefs.empty());
    EXPECT_TRUE(logs.contains("Glimmerdock: could not register ⌥G (status 0)"));
    EXPECT_TRUE(logs.contains("Glimmerdock: could not register ⌥⇧S (status 0)"));
}

TEST_F(HotKeysTest, Press_PostsToMainQueueAndDispatchesById)
{
    app->registerHotKeys();
    pageReady();
    fake.hotKeys.press(kSignature, 1);
    EXPECT_FALSE(app->isShown) << "the press only posts; the state is read when the block runs";
    runMain();
    EXPECT_TRUE(app->isShown);

    // The signature is not compared; unknown ids do nothing.
    fake.hotKeys.press(0, 1);
    runMain();
    EXPECT_FALSE(app->isShown);
    size_t calls = web().calls.size();
    size_t captures = fake.capture.requests.size();
    for (uint32_t id : {0u, 3u, 0xFFFFFFFFu}) fake.hotKeys.press(kSignature, id);
    runMain();
    EXPECT_EQ(web().calls.size(), calls);
    EXPECT_FALSE(app->isShown);
    EXPECT_EQ(fake.capture.requests.size(), captures);
}

TEST_F(HotKeysTest, CapturePress_WaitsForPageThenCaptures)
{
    app->registerHotKeys();
    fake.hotKeys.press(kSignature, 2);
    runMain();
    EXPECT_TRUE(fake.capture.requests.empty());
    pageReady();
    EXPECT_EQ(fake.capture.requests.size(), 1u) << "Alt-Shift-S with the overlay hidden captures the screen";
}

TEST_F(HotKeysTest, Toggle_InCaptureOnlyBecomesDrawing)
{
    app->registerHotKeys();
    pageReady();
    app->isShown = true;
    app->captureOnly = true;
    app->snapshot = image(8, 8);
    app->shown = app->snapshot;
    fake.hotKeys.press(kSignature, 1);
    runMain();
    EXPECT_TRUE(app->isShown);
    EXPECT_FALSE(app->captureOnly);
    EXPECT_EQ(web().find("MW.close()"), nullptr);
}

}  // namespace
}  // namespace gd::test
