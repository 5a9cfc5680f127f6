// Keys reaching a focused surface of ours on a headless sway, typed by the test helper that
// keeps one virtual keyboard on the seat (tests/wayland/virtual_keyboard.cpp). A layer
// surface with exclusive keyboard interactivity, as the overlay is, and a plain window.
// Run with: tests/desktop/session-sway ctest --test-dir build -L wayland

#include "desktop/MainLoop.h"

#include <gtest/gtest.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using gd::testing::runUntil;

// The helper process, spoken to a line at a time.
class VirtualKeyboard {
public:
    VirtualKeyboard() {
        const gchar* argv[] = {GD_VIRTUAL_KEYBOARD, nullptr};
        GError* error = nullptr;
        gint in = -1, out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                      nullptr, &pid_, &in, &out, nullptr, &error)) {
            ADD_FAILURE() << "cannot start the virtual keyboard: " << error->message;
            g_error_free(error);
            return;
        }
        in_ = fdopen(in, "w");
        out_ = fdopen(out, "r");
        EXPECT_EQ(readLine(), "ready");
    }
    ~VirtualKeyboard() {
        if (in_) fclose(in_);  // end of input: the helper removes its keyboard and leaves
        if (out_) fclose(out_);
        if (pid_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
        }
    }
    // Blocks until the compositor has the keys: the helper answers after a round trip.
    std::string send(const std::string& command) {
        fprintf(in_, "%s\n", command.c_str());
        fflush(in_);
        return readLine();
    }

private:
    std::string readLine() {
        char line[256] = {};
        if (!out_ || !fgets(line, sizeof line, out_)) return "(nothing)";
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    GPid pid_ = 0;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

struct Pressed {
    std::string key;
    bool alt;
};

class KeyWindow {
public:
    explicit KeyWindow(bool layerSurface) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (layerSurface) {
            gtk_layer_init_for_window(GTK_WINDOW(window_));
            gtk_layer_set_layer(GTK_WINDOW(window_), GTK_LAYER_SHELL_LAYER_OVERLAY);
            for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                              GTK_LAYER_SHELL_EDGE_BOTTOM})
                gtk_layer_set_anchor(GTK_WINDOW(window_), edge, TRUE);
            gtk_layer_set_exclusive_zone(GTK_WINDOW(window_), -1);
            gtk_layer_set_keyboard_interactivity(GTK_WINDOW(window_), TRUE);
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) {
                             const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
                             static_cast<KeyWindow*>(data)->pressed.push_back(
                                 {name ? name : "?", (event->state & GDK_MOD1_MASK) != 0});
                             return gboolean(TRUE);
                         }),
                         this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                             static_cast<KeyWindow*>(data)->focused = true;
                             return gboolean(FALSE);
                         }),
                         this);
        gtk_widget_show_all(window_);
    }
    ~KeyWindow() { gtk_widget_destroy(window_); }

    std::vector<Pressed> pressed;
    bool focused = false;

private:
    GtkWidget* window_;
};

class WaylandKeys : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(std::getenv("SWAYSOCK")) << "run under tests/desktop/session-sway";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no Wayland display";
    }
};

TEST_P(WaylandKeys, TypedKeysReachTheFocusedSurface) {
    VirtualKeyboard keyboard;  // on the seat before the window maps, as in a test of the program
    KeyWindow window(GetParam());
    ASSERT_TRUE(runUntil([&] { return window.focused; })) << "the surface never got the keyboard focus";
    EXPECT_EQ(keyboard.send("key a"), "ok");
    EXPECT_EQ(keyboard.send("key Alt_L+g"), "ok");
    EXPECT_EQ(keyboard.send("type hi"), "ok");
    ASSERT_TRUE(runUntil([&] { return window.pressed.size() >= 5; }, 5))
        << "only " << window.pressed.size() << " key presses arrived";
    std::vector<std::string> keys;
    for (const Pressed& p : window.pressed) keys.push_back(p.key + (p.alt ? "+alt" : ""));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "Alt_L", "g+alt", "h", "i"}));
}

INSTANTIATE_TEST_SUITE_P(Surfaces, WaylandKeys, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LayerSurface" : "Window"; });

}  // namespace
