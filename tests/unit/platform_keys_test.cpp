// Key presses and hot keys as the Linux platform turns them into what the controller reads:
// GDK's modifier state into the device-independent flags, keyvals into characters, X's
// auto-repeat into isARepeat and into one action per held hot key, the first platform's
// hot-key codes and masks into X grabs, and launch arguments into the URLs a launch passes on.

// gtest first: X11's headers define None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/linux/gtk/ApplicationGtk.h"
#include "platform/linux/x11/HotKeysX11.h"
#include "platform/linux/gtk/WebViewGtk.h"
#include "platform/linux/gtk/WindowSystemGtk.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <X11/X.h>

namespace gd {
namespace {

TEST(KeyModifiers, GdkStateMapsToDeviceIndependentFlags)
{
    struct Case {
        const char* what;
        unsigned state;
        uint64_t flags;
    };
    const Case cases[] = {
        {"nothing", 0, 0},
        {"Control is Command", GDK_CONTROL_MASK, modifier::kCommand},
        {"Shift", GDK_SHIFT_MASK, modifier::kShift},
        {"Caps Lock", GDK_LOCK_MASK, modifier::kCapsLock},
        {"Alt is Option", GDK_MOD1_MASK, modifier::kOption},
        {"Super (Mod4) is Control", GDK_MOD4_MASK, modifier::kControl},
        {"Super as GDK's virtual modifier", GDK_SUPER_MASK, modifier::kControl},
        {"Num Lock is nothing", GDK_MOD2_MASK, 0},
        {"mouse buttons are nothing", GDK_BUTTON1_MASK | GDK_BUTTON3_MASK, 0},
        {"Control-Shift with Num Lock", GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD2_MASK,
         modifier::kCommand | modifier::kShift},
        {"Control-Alt", GDK_CONTROL_MASK | GDK_MOD1_MASK, modifier::kCommand | modifier::kOption},
        {"Control with Caps Lock", GDK_CONTROL_MASK | GDK_LOCK_MASK, modifier::kCommand | modifier::kCapsLock},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gtkkeys::modifierFlags(c.state), c.flags) << c.what;
        // Every flag lies in the device-independent bits the key-equivalent table masks with.
        EXPECT_EQ(gtkkeys::modifierFlags(c.state) & ~modifier::kDeviceIndependentMask, 0u) << c.what;
    }
}

TEST(KeyCharacters, KeyvalsGiveTheirCharacterOrNothing)
{
    struct Case {
        unsigned keyval;
        std::optional<std::string> characters;
    };
    const Case cases[] = {
        {GDK_KEY_q, "q"},
        {GDK_KEY_C, "C"},  // Shift or Caps Lock: the controller lowercases
        {GDK_KEY_z, "z"},
        {GDK_KEY_adiaeresis, "ä"},
        {GDK_KEY_Escape, "\x1b"},
        {GDK_KEY_Left, std::nullopt},
        {GDK_KEY_F1, std::nullopt},
        {GDK_KEY_Shift_L, std::nullopt},
        {GDK_KEY_Control_L, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gtkkeys::charactersIgnoringModifiers(c.keyval), c.characters) << gdk_keyval_name(c.keyval);
}

TEST(KeyRepeat, APressOfAKeyAlreadyDownIsARepeat)
{
    gtkkeys::RepeatTracker keys;
    const unsigned c = 54, shift = 50;
    EXPECT_FALSE(keys.press(shift));
    EXPECT_FALSE(keys.press(c));
    EXPECT_TRUE(keys.press(c));   // X's auto-repeat: press, press, … one release
    EXPECT_TRUE(keys.press(c));
    keys.release(c);
    EXPECT_FALSE(keys.press(c));  // a fresh press after the release
    EXPECT_TRUE(keys.press(shift));
    keys.reset();                 // focus went away while keys were down
    EXPECT_FALSE(keys.press(c));
    EXPECT_FALSE(keys.press(shift));
}

// Each case is a stream of events for one hot key as the X server sends it, and the presses
// among them that are actions: one per time the key went down under a finger.
TEST(HotKeyPresses, OnePhysicalPressIsOneAction)
{
    struct Event {
        bool press;
        unsigned long time;
    };
    struct Case {
        const char* what;
        bool repeatsAsPairs;  // the server has no detectable auto-repeat
        std::vector<Event> events;
        int actions;
    };
    constexpr unsigned long kGap = 5000;
    const Case cases[] = {
        {"a tap", false, {{true, 100}, {false, 180}}, 1},
        {"held, repeats as presses alone", false,
         {{true, 100}, {true, 760}, {true, 800}, {true, 840}, {false, 2100}}, 1},
        {"held, repeats as release and press pairs", true,
         {{true, 100}, {false, 760}, {true, 760}, {false, 800}, {true, 800}, {false, 2100}}, 1},
        {"two taps", false, {{true, 100}, {false, 150}, {true, 300}, {false, 350}}, 2},
        {"two taps", true, {{true, 100}, {false, 150}, {true, 300}, {false, 350}}, 2},
        // Where repeats come as presses alone, a release and a press at one moment are two
        // presses sent by a program.
        {"two presses sent in one millisecond", false, {{true, 100}, {false, 100}, {true, 100}, {false, 100}}, 2},
        {"a tap right after a held key", false, {{true, 100}, {true, 760}, {false, 900}, {true, 901}, {false, 950}}, 2},
        {"held across the wrap of the server clock", false,
         {{true, 0xFFFFFF00ul}, {true, 0xFFFFFF28ul}, {true, 0x10ul}, {false, 0x400ul}}, 1},
        // The release never came (another client took the keyboard): the key works again
        // once it has been quiet for longer than any repeat delay.
        {"a press long after a lost release", false, {{true, 100}, {true, 100 + kGap + 1}}, 2},
        {"a press soon after a lost release", false, {{true, 100}, {true, 900}}, 1},
    };
    for (const Case& c : cases) {
        x11keys::PressFilter filter(kGap, c.repeatsAsPairs);
        int actions = 0;
        for (const Event& e : c.events) {
            if (e.press)
                actions += filter.press(42, e.time);
            else
                filter.release(42, e.time);
        }
        EXPECT_EQ(actions, c.actions) << c.what << (c.repeatsAsPairs ? ", repeats as pairs" : "");
    }
}

TEST(HotKeyPresses, KeysAreTrackedApart)
{
    x11keys::PressFilter filter(5000, false);
    EXPECT_TRUE(filter.press(42, 100));
    EXPECT_TRUE(filter.press(39, 120));   // another hot key while the first is held
    EXPECT_FALSE(filter.press(42, 760));  // the first one's repeat
    filter.release(39, 800);
    EXPECT_FALSE(filter.press(42, 800));  // still held
    EXPECT_TRUE(filter.press(39, 900));
}

TEST(HotKeyPositions, CodesAreKeyboardPositions)
{
    auto g = x11keys::positionOf(5);
    ASSERT_TRUE(g);
    EXPECT_STREQ(g->xkbName, "AC05");
    EXPECT_STREQ(g->keysym, "g");
    auto s = x11keys::positionOf(1);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->xkbName, "AC02");
    EXPECT_STREQ(s->keysym, "s");
    EXPECT_FALSE(x11keys::positionOf(0));
    EXPECT_FALSE(x11keys::positionOf(999));
}

TEST(HotKeyModifiers, CarbonMasksMapToXMasks)
{
    struct Case {
        uint32_t carbon;
        std::optional<unsigned> x;
    };
    const Case cases[] = {
        {2048, Mod1Mask},              // Option
        {2560, Mod1Mask | ShiftMask},  // Option-Shift
        {512, ShiftMask},
        {256, ControlMask},            // Command is Control here
        {4096, ControlMask},
        {0, 0u},
        {1024, std::nullopt},          // Caps Lock cannot be part of a hot key
        {2048 | 1, std::nullopt},      // an unknown bit
    };
    for (const Case& c : cases) EXPECT_EQ(x11keys::modifiersOf(c.carbon), c.x) << c.carbon;
}

TEST(HotKeyLocks, EveryLockCombinationIsGrabbed)
{
    const unsigned mods = Mod1Mask | ShiftMask;
    std::vector<unsigned> expected{mods, mods | LockMask, mods | Mod2Mask, mods | LockMask | Mod2Mask};
    EXPECT_EQ(x11keys::lockVariants(mods, Mod2Mask), expected);
    // No Num Lock on this keyboard: Caps Lock alone.
    EXPECT_EQ(x11keys::lockVariants(mods, 0), (std::vector<unsigned>{mods, mods | LockMask}));
    // A keyboard whose Num Lock sits on Mod1 must not turn Alt-G into a plain G grab.
    EXPECT_EQ(x11keys::lockVariants(Mod1Mask, Mod1Mask), (std::vector<unsigned>{Mod1Mask, Mod1Mask | LockMask}));
    EXPECT_EQ(x11keys::lockMask(Mod2Mask), unsigned(LockMask | Mod2Mask));
}

TEST(LaunchArguments, OnlyUrlsArePassedOn)
{
    std::vector<std::string> raw = {"glimmerdock",
                                    "glimmerdock://capture",
                                    "--gapplication-service",
                                    "-h",
                                    "plainword",
                                    "glimmerdock://edit?file=/tmp/a%20b.png",
                                    "://noscheme",
                                    "1abc:notascheme",
                                    "x-test+1.a:ok",
                                    ""};
    std::vector<char*> argv;
    for (auto& a : raw) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> expected = {"glimmerdock://capture", "glimmerdock://edit?file=/tmp/a%20b.png",
                                         "x-test+1.a:ok"};
    EXPECT_EQ(urlArguments(int(raw.size()), argv.data()), expected);
}

TEST(AsyncScriptBody, NamedArgumentsBecomeConstantsFromOneJsonString)
{
    std::string error;
    auto body = WebViewGtk::asyncFunctionBody("return MW.openNote(kind, suggestions, prefill, shot);",
                                              {{"kind", "edit"}, {"shot", nullptr}}, &error);
    ASSERT_TRUE(body) << error;
    EXPECT_EQ(*body, "const {kind, shot} = JSON.parse(args);\nreturn MW.openNote(kind, suggestions, prefill, shot);");

    // No arguments: the body runs as it is.
    EXPECT_EQ(WebViewGtk::asyncFunctionBody("return 1;", nlohmann::json::object(), &error), "return 1;");
}

TEST(AsyncScriptBody, KeysThatAreNotIdentifiersAreRefused)
{
    // Each would be pasted into the script text as code.
    for (const char* key : {"a} = 0; alert(1); const {b", "x y", "1st", "", "args", "kind\n"}) {
        std::string error;
        EXPECT_FALSE(WebViewGtk::asyncFunctionBody("return 1;", {{key, 1}}, &error)) << key;
        EXPECT_FALSE(error.empty()) << key;
    }
    std::string error;
    EXPECT_FALSE(WebViewGtk::asyncFunctionBody("return 1;", nlohmann::json::array({1}), &error));
    EXPECT_TRUE(WebViewGtk::asyncFunctionBody("return 1;", {{"$ok_1", 1}, {"_", 2}}, &error)) << error;
}

}  // namespace
}  // namespace gd
