#include "platform/linux/gtk/WindowSystemGtk.h"

#include "platform/Log.h"
#include "platform/linux/gtk/WebViewGtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <deque>
#include <malloc.h>
#include <cmath>

namespace gd {

// ---- key translation ---------------------------------------------------------------------

namespace gtkkeys {

uint64_t modifierFlags(unsigned state)
{
    uint64_t flags = 0;
    if (state & GDK_CONTROL_MASK) flags |= modifier::kCommand;
    if (state & GDK_SHIFT_MASK) flags |= modifier::kShift;
    if (state & GDK_LOCK_MASK) flags |= modifier::kCapsLock;
    if (state & GDK_MOD1_MASK) flags |= modifier::kOption;
    if (state & (GDK_MOD4_MASK | GDK_SUPER_MASK)) flags |= modifier::kControl;
    return flags;
}

std::optional<std::string> charactersIgnoringModifiers(unsigned keyval)
{
    gunichar c = gdk_keyval_to_unicode(keyval);
    if (c == 0) return std::nullopt;
    char utf8[8] = {};
    int n = g_unichar_to_utf8(c, utf8);
    return std::string(utf8, size_t(n));
}

}  // namespace gtkkeys

namespace {

// ---- the frozen view -----------------------------------------------------------------------

// Paints its image into its frame inside a drawing area that fills the panel, so the frame
// can change without moving a widget. The image becomes a cairo surface once per setContents.
class FrozenViewGtk final : public FrozenView {
public:
    explicit FrozenViewGtk(std::function<double()> containerHeight) : containerHeight_(std::move(containerHeight))
    {
        area_ = gtk_drawing_area_new();
        g_object_ref_sink(area_);
        g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
    }
    ~FrozenViewGtk() override
    {
        g_signal_handlers_disconnect_by_data(area_, this);
        g_object_unref(area_);
        if (surface_) cairo_surface_destroy(surface_);
    }

    GtkWidget* widget() const { return area_; }

    bool hasSuperview() const override { return gtk_widget_get_parent(area_) != nullptr; }
    void setFrame(Rect frame) override
    {
        frame_ = frame;
        gtk_widget_queue_draw(area_);
    }
    Rect frame() const override { return frame_; }
    void setContents(Image image) override
    {
        // The controller sets the frozen view again whenever its state changes; the same
        // picture keeps its surface.
        if (image == image_ && (surface_ || !image)) return;
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = image ? surfaceOf(image) : nullptr;
        image_ = surface_ ? image : Image{};
        gtk_widget_queue_draw(area_);
    }
    void setHidden(bool hidden) override
    {
        hidden_ = hidden;
        gtk_widget_queue_draw(area_);
    }
    bool isHidden() const override { return hidden_; }

private:
    static cairo_surface_t* surfaceOf(const Image& image)
    {
        int w = image.width(), h = image.height();
        if (w <= 0 || h <= 0) {
            log("Glimmerdock: could not show the frozen image: no pixels");
            return nullptr;
        }
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            log(std::string("Glimmerdock: could not show the frozen image: ") +
                cairo_status_to_string(cairo_surface_status(surface)));
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_surface_flush(surface);
        // Straight into the surface: the frozen picture stands between the screenshot key and
        // the dialog, and an intermediate copy of a 4K screen cost tens of milliseconds there.
        if (!images::writePremultipliedARGB(image, cairo_image_surface_get_data(surface),
                                            size_t(cairo_image_surface_get_stride(surface)))) {
            log("Glimmerdock: could not show the frozen image: no pixels");
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_surface_mark_dirty(surface);
        return surface;
    }

    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data)
    {
        auto* self = static_cast<FrozenViewGtk*>(data);
        if (self->hidden_ || !self->surface_ || self->frame_.size.width <= 0 || self->frame_.size.height <= 0)
            return FALSE;
        int w = cairo_image_surface_get_width(self->surface_), h = cairo_image_surface_get_height(self->surface_);
        const Rect& f = self->frame_;
        double top = self->containerHeight_() - (f.origin.y + f.size.height);
        cairo_save(cr);
        cairo_translate(cr, f.origin.x, top);
        cairo_scale(cr, f.size.width / w, f.size.height / h);
        cairo_set_source_surface(cr, self->surface_, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
        cairo_restore(cr);
        return FALSE;
    }

    GtkWidget* area_ = nullptr;  // one reference of ours, besides the container's
    std::function<double()> containerHeight_;
    cairo_surface_t* surface_ = nullptr;
    Image image_;  // what surface_ shows; null while there is none
    Rect frame_;
    bool hidden_ = true;
};

// ---- the panel -----------------------------------------------------------------------------

class PanelGtk final : public PanelWindow {
public:
    PanelGtk(Screens& screens, PanelSurface& surface, Rect contentRect)
        : screens_(screens), surface_(surface), frozen_([this] { return frame_.size.height; })
    {
        window_ = gtk_window_new(surface.wantsPopupWindow() ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Glimmerdock");
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_stick(GTK_WINDOW(window_));
        gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
        if (rgba) gtk_widget_set_visual(window_, rgba);
        gtk_widget_set_app_paintable(window_, TRUE);
        gtk_widget_add_events(window_, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);

        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), frozen_.widget());
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), web_.widget());
        gtk_container_add(GTK_CONTAINER(window_), overlay);
        gtk_widget_show_all(overlay);

        g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
        g_signal_connect(window_, "key-release-event", G_CALLBACK(onKeyRelease), this);
        // Connected before and after the engine's own handlers, which run between the two.
        GtkWidget* web = web_.widget();
        g_signal_connect(web, "key-press-event", G_CALLBACK(onKeyToEngine), this);
        g_signal_connect(web, "key-release-event", G_CALLBACK(onKeyToEngine), this);
        g_signal_connect_after(web, "key-press-event", G_CALLBACK(onKeyBackFromEngine), this);
        g_signal_connect_after(web, "key-release-event", G_CALLBACK(onKeyBackFromEngine), this);
        for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "scroll-event"})
            g_signal_connect(web, signal, G_CALLBACK(onPointerToEngine), this);
        web_.setKeySeenHandler([this] {
            if (!keysOnTheirWay_.empty()) {
                lastSeenKey_ = keysOnTheirWay_.front();
                keysOnTheirWay_.pop_front();
            }
            passHeldOn();
        });
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        snooper_ = gtk_key_snooper_install(onKeyBeforeGtk, this);
        G_GNUC_END_IGNORE_DEPRECATIONS

        surface_.prepare(GTK_WINDOW(window_));
        gtk_widget_realize(window_);
        surface_.watchFocus(GTK_WINDOW(window_), [this] { onFocusLost(); });
        frame_ = contentRect;
        if (std::optional<Screen> screen = screenAt(contentRect)) surface_.place(GTK_WINDOW(window_), *screen);
    }

    ~PanelGtk() override
    {
        if (resignIdle_) g_source_remove(resignIdle_);
        if (trimTimer_) g_source_remove(trimTimer_);
        dropHeld();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_key_snooper_remove(snooper_);
        G_GNUC_END_IGNORE_DEPRECATIONS
        web_.setKeySeenHandler(nullptr);
        surface_.unwatchFocus(GTK_WINDOW(window_));
        g_signal_handlers_disconnect_by_data(web_.widget(), this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }

    WebView& webView() override { return web_; }
    FrozenView& frozenView() override { return frozen_; }

    void placeOn(const Screen& screen) override
    {
        frame_ = screen.frame;
        surface_.place(GTK_WINDOW(window_), screen);
    }
    Rect frame() const override { return frame_; }
    Rect containerBounds() const override { return Rect{{0, 0}, frame_.size}; }
    std::optional<Screen> screen() const override { return screenAt(frame_); }

    void setIgnoresMouseEvents(bool ignores) override { surface_.setIgnoresInput(GTK_WINDOW(window_), ignores); }

    void makeKeyAndOrderFront() override
    {
        leftAtHide_.clear();  // any still to come arrive at a window on show, as usual
        gtk_widget_show(window_);
        gdk_window_raise(gtk_widget_get_window(window_));
        gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
        surface_.takeFocus(GTK_WINDOW(window_));
    }

    void makeWebViewFirstResponder() override { gtk_widget_grab_focus(web_.widget()); }

    bool isKeyWindow() const override
    {
        return gtk_widget_get_mapped(window_) && surface_.hasFocus(GTK_WINDOW(window_));
    }

    bool isVisible() const override { return gtk_widget_get_mapped(window_); }

    void orderOut() override
    {
        // Give the keyboard back, as the first platform does when a panel goes away. Before the
        // unmap, so that the window system never picks a focus of its own choosing meanwhile.
        if (gtk_widget_get_mapped(window_)) surface_.returnFocus(GTK_WINDOW(window_));
        gtk_widget_hide(window_);
        repeats_.reset();
        // What was held is for a showing that has ended.
        dropHeld();
        leftAtHide_.assign(keysOnTheirWay_.begin(), keysOnTheirWay_.end());
        if (lastSeenKey_) leftAtHide_.push_back(*lastSeenKey_);
        keysOnTheirWay_.clear();
        // A showing leaves tens of megabytes of freed screen images in the heap; glibc keeps
        // them unless asked. The program then sits idle, so hand them back a moment later,
        // once the controller has let go of the showing's images.
        if (!trimTimer_) {
            trimTimer_ = g_timeout_add(1000, [](gpointer p) -> gboolean {
                auto* self = static_cast<PanelGtk*>(p);
                self->trimTimer_ = 0;
                if (!gtk_widget_get_visible(self->window_)) self->surface_.releaseDrawingBuffers(GTK_WINDOW(self->window_));
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            }, this);
        }
    }

    void setKeyEquivalentHandler(std::function<bool(const KeyEvent&)> handler) override { keyHandler_ = std::move(handler); }
    void setResignKeyHandler(std::function<void()> handler) override { resignHandler_ = std::move(handler); }

private:
    // The screen that holds most of `frame`, or absent.
    std::optional<Screen> screenAt(Rect frame) const
    {
        std::optional<Screen> best;
        double bestArea = 0;
        for (const Screen& s : screens_.screens()) {
            double w = std::min(s.frame.maxX(), frame.maxX()) - std::max(s.frame.minX(), frame.minX());
            double h = std::min(s.frame.maxY(), frame.maxY()) - std::max(s.frame.minY(), frame.minY());
            if (w > 0 && h > 0 && w * h > bestArea) {
                bestArea = w * h;
                best = s;
            }
        }
        return best;
    }

    // Transparent wherever neither the frozen image nor the page paints.
    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer)
    {
        cairo_save(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_restore(cr);
        return FALSE;
    }

    struct KeyId {
        bool press;
        uint32_t time;
        unsigned keycode;
        bool operator==(const KeyId&) const = default;
    };
    static KeyId keyOf(const GdkEventKey* event) { return {event->type == GDK_KEY_PRESS, event->time, event->hardware_keycode}; }

    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto* self = static_cast<PanelGtk*>(data);
        if (self->holdBehindPointer(reinterpret_cast<GdkEvent*>(event))) return TRUE;
        KeyEvent key;
        key.modifierFlags = gtkkeys::modifierFlags(event->state);
        key.charactersIgnoringModifiers = gtkkeys::charactersIgnoringModifiers(event->keyval);
        key.isARepeat = self->repeats_.press(event->hardware_keycode);
        if (self->keyHandler_ && self->keyHandler_(key)) return TRUE;
        return FALSE;
    }

    static gboolean onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto* self = static_cast<PanelGtk*>(data);
        if (self->holdBehindPointer(reinterpret_cast<GdkEvent*>(event))) return TRUE;
        self->repeats_.release(event->hardware_keycode);
        return FALSE;
    }

    // A key typed after a mouse press that is still held back waits behind it, keeping the
    // order the user gave. The engine's second pass of a key the page left alone goes on at
    // once, as it would with nothing held: once the page has answered, the engine takes the
    // next key to reach the web view for that second pass, and a held key typed after the
    // press would reach it first, go to GTK in its place and never reach the page.
    bool holdBehindPointer(GdkEvent* event)
    {
        if (passingOn_ || held_.empty() || isBackFromEngine(keyOf(&event->key))) return false;
        held_.push_back(gdk_event_copy(event));
        return true;
    }

    // The page has said it had the key (its second pass comes right after that), or it is
    // still on its way there: either way the web view has had it once.
    bool isBackFromEngine(const KeyId& key) const
    {
        return (lastSeenKey_ && *lastSeenKey_ == key) ||
               std::find(keysOnTheirWay_.begin(), keysOnTheirWay_.end(), key) != keysOnTheirWay_.end();
    }

    // Every key the web view gets goes to the page, except the engine's second pass of one the
    // page left alone: the engine then lets GTK have it, and it comes back out of the web view.
    static gboolean onKeyToEngine(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        static_cast<PanelGtk*>(data)->keysOnTheirWay_.push_back(keyOf(event));
        return FALSE;
    }
    static gboolean onKeyBackFromEngine(GtkWidget*, GdkEventKey*, gpointer data)
    {
        auto* self = static_cast<PanelGtk*>(data);
        if (!self->keysOnTheirWay_.empty()) self->keysOnTheirWay_.pop_back();
        return FALSE;
    }

    // GTK drops a key for a window that is not on show before any handler sees it. When the
    // engine's second pass of a key the page had before a hide comes back after the window
    // went, the engine would wait for it still and give the next showing's first key to GTK
    // in its place. Such a key is handed to the web view here, which ends the engine's wait.
    static gint onKeyBeforeGtk(GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto* self = static_cast<PanelGtk*>(data);
        GdkWindow* window = gtk_widget_get_window(self->window_);
        if (event->window != window || self->leftAtHide_.empty() || gdk_window_is_viewable(window)) return FALSE;
        auto it = std::find(self->leftAtHide_.begin(), self->leftAtHide_.end(), keyOf(event));
        if (it == self->leftAtHide_.end()) return FALSE;
        self->leftAtHide_.erase(it);
        GtkWidget* web = self->web_.widget();
        if (event->type == GDK_KEY_PRESS) GTK_WIDGET_GET_CLASS(web)->key_press_event(web, event);
        else GTK_WIDGET_GET_CLASS(web)->key_release_event(web, event);
        return TRUE;
    }

    static gboolean onPointerToEngine(GtkWidget*, GdkEvent* event, gpointer data)
    {
        auto* self = static_cast<PanelGtk*>(data);
        if (self->passingOn_) return FALSE;
        // Moving the pointer over the page before a press changes nothing a key chose.
        const bool starts = event->type == GDK_BUTTON_PRESS || event->type == GDK_SCROLL;
        if (self->held_.empty() && (!starts || self->keysOnTheirWay_.empty())) return FALSE;
        self->held_.push_back(gdk_event_copy(event));
        if (!self->heldTimer_) {
            self->heldTimer_ = g_timeout_add(kLongestKeyWaitMs, [](gpointer p) -> gboolean {
                auto* panel = static_cast<PanelGtk*>(p);
                panel->heldTimer_ = 0;
                log("Glimmerdock: the overlay page did not take its keys within " +
                    std::to_string(kLongestKeyWaitMs) + " ms; the mouse goes on without waiting");
                panel->keysOnTheirWay_.clear();
                panel->passHeldOn();
                return G_SOURCE_REMOVE;
            }, self);
        }
        return TRUE;
    }

    // What was held, in order, as far as the keys the page has not yet seen allow.
    void passHeldOn()
    {
        while (!held_.empty()) {
            GdkEvent* event = held_.front();
            const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
            if (!key && !keysOnTheirWay_.empty()) return;
            held_.pop_front();
            passingOn_ = true;
            gtk_main_do_event(event);
            passingOn_ = false;
            gdk_event_free(event);
        }
        if (heldTimer_) g_source_remove(heldTimer_);
        heldTimer_ = 0;
    }

    void dropHeld()
    {
        for (GdkEvent* event : held_) gdk_event_free(event);
        held_.clear();
        if (heldTimer_) g_source_remove(heldTimer_);
        heldTimer_ = 0;
    }

    void onFocusLost()
    {
        repeats_.reset();
        // After GDK has seen the event too, so GTK's own focus state is current.
        if (resignHandler_ && !resignIdle_) {
            resignIdle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer p) -> gboolean {
                auto* panel = static_cast<PanelGtk*>(p);
                panel->resignIdle_ = 0;
                if (panel->resignHandler_) panel->resignHandler_();
                return G_SOURCE_REMOVE;
            }, this, nullptr);
        }
    }

    Screens& screens_;
    PanelSurface& surface_;
    GtkWidget* window_ = nullptr;  // a toplevel: GTK holds it until gtk_widget_destroy
    WebViewGtk web_;
    FrozenViewGtk frozen_;
    Rect frame_;
    guint resignIdle_ = 0;  // a resign-key notification on its way
    guint trimTimer_ = 0;   // returning freed memory after a showing
    gtkkeys::RepeatTracker repeats_;
    // A page that never says it had its keys (its process ended, say) holds the mouse no longer.
    static constexpr guint kLongestKeyWaitMs = 1000;
    // Keys the web view handed to the engine that the page has not yet said it had. The engine
    // hands the page one key at a time, each once the page has answered the one before, while
    // it passes a mouse press on at once: on a busy machine a press right after a few quick
    // keys reached the page before them (the drag began with the tool and colour the keys were
    // about to choose; a click that closed the colour field sent the rest of a typed hex code
    // to the tool keys). So mouse input waits while any key is on its way.
    std::deque<KeyId> keysOnTheirWay_;
    std::optional<KeyId> lastSeenKey_;  // the engine may still give it back to GTK
    std::vector<KeyId> leftAtHide_;     // on their way when the window went
    guint snooper_ = 0;
    std::deque<GdkEvent*> held_;  // owned copies, oldest first: pointer input, and keys after it
    guint heldTimer_ = 0;
    bool passingOn_ = false;  // handing a held event on: it goes through
    std::function<bool(const KeyEvent&)> keyHandler_;
    std::function<void()> resignHandler_;
};

}  // namespace

std::unique_ptr<PanelWindow> WindowSystemGtk::createPanel(Rect contentRect)
{
    return std::make_unique<PanelGtk>(screens_, surface_, contentRect);
}

}  // namespace gd
