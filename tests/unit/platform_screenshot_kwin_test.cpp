// KWin's screenshot service against a stand-in on a private session bus: the pixels through
// the pipe, an answer KWin gives only to the installed desktop file (so the portal takes
// over), answers whose metadata or bytes are wrong, and a KWin that never answers.
//
// FakeKWin differs from KWin: it writes the whole picture before it replies, from a fixed
// 4 × 3 test pattern, and ignores the options and the output's name beyond recording them.

#include "fakes/FakeDBusService.h"
#include "fakes/LogCapture.h"
#include "fakes/PrivateSessionBus.h"
#include "platform/Image.h"
#include "platform/linux/wayland/ScreenCaptureKWin.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace gd {
namespace {

// Runs ScreenCaptureKWin against a fake service whose behaviour is fixed by one Reply value at
// construction. A test starts the fake, builds the capture over a RecordingFallback and calls
// captureOnce, which turns the main loop until the completion has run or a deadline passes. The
// fake notes the output names it was asked for and the fallback notes the displays handed to it,
// so a test can tell which of the two served a capture. The fake has to exist before the capture
// is started, or the call finds nobody under KWin's name.
enum class Reply { Pixels, NotAuthorized, ShortData, UnknownFormat, NoWidth, Never };

class FakeKWin : public test::FakeDBusService {
public:
    explicit FakeKWin(Reply reply)
        : test::FakeDBusService("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                "<node><interface name='org.kde.KWin.ScreenShot2'>"
                                "<method name='CaptureScreen'><arg type='s' direction='in'/>"
                                "<arg type='a{sv}' direction='in'/><arg type='h' direction='in'/>"
                                "<arg type='a{sv}' direction='out'/></method>"
                                "</interface></node>",
                                &kVTable),
          reply_(reply)
    {
    }
    // In the Never case the descriptors stay open until here, so the reading side gets no end of
    // file while the test runs.
    ~FakeKWin()
    {
        for (int fd : held_) close(fd);
    }
    // Returns a copy made under the lock, so a test can compare it while onCall may still append.
    std::vector<std::string> outputs() const
    {
        std::lock_guard lock(mutex_);
        return outputs_;
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeKWin*>(data);
        const gchar* output = nullptr;
        gint32 handle = -1;
        // "&s" lends the string from the parameters, so it is copied into outputs_ below. The null
        // skips the options, and "h" yields an index into the message's descriptor list, not a
        // descriptor.
        g_variant_get(parameters, "(&s@a{sv}h)", &output, nullptr, &handle);
        {
            std::lock_guard lock(self->mutex_);
            self->outputs_.emplace_back(output);
        }
        GUnixFDList* list = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
        // g_unix_fd_list_get returns a duplicate that belongs to this method, so each branch below
        // either closes it or keeps it in held_.
        const int fd = list ? g_unix_fd_list_get(list, handle, nullptr) : -1;
        if (self->reply_ == Reply::NotAuthorized) {
            close(fd);
            g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.KWin.ScreenShot2.Error.NoAuthorized",
                                                       "The process is not authorized to take a screenshot");
            return;
        }
        if (self->reply_ == Reply::Never) {
            // Holding the descriptor and leaving the call open gives the client neither end of
            // file nor a reply. Only its own time limit can then end the capture.
            std::lock_guard lock(self->mutex_);
            self->held_.push_back(fd);
            self->invocations_.push_back(invocation);  // answered never
            return;
        }
        // 4 × 3, stride 20 (padding at each row's end), QImage's ARGB32: B G R A in memory.
        const int width = 4, height = 3, stride = 20;
        // Filling with 0xEE marks the padding: 16 bytes of each 20-byte row get overwritten and 4
        // keep the mark. A reader that took rows as 16 bytes would find 0xEE (238) at the start of
        // the second row.
        std::vector<uint8_t> bytes(size_t(stride) * height, 0xEE);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &bytes[size_t(y) * stride + size_t(x) * 4];
                // Blue encodes the column and green the row, so swapped channels or axes show up.
                // Pixel x=2, y=1 is stored as 20, 60, 200, 255.
                p[0] = uint8_t(10 * x), p[1] = uint8_t(50 + 10 * y), p[2] = 200, p[3] = 255;
            }
        // ShortData sends 53 of the 60 bytes while the metadata still promises all of them. The
        // cut takes the last row's padding and three bytes of its last pixel, so real picture data
        // is missing too.
        const size_t send = self->reply_ == Reply::ShortData ? bytes.size() - 7 : bytes.size();
        // 60 bytes fit in an empty pipe's buffer, so this write does not wait for the client to
        // start reading.
        EXPECT_EQ(write(fd, bytes.data(), send), ssize_t(send));
        close(fd);
        GVariantDict d;
        g_variant_dict_init(&d, nullptr);
        g_variant_dict_insert(&d, "type", "s", "raw");
        // Only the width is left out in this case; the other entries stay valid, so the failure
        // can be put down to the missing size alone.
        if (self->reply_ != Reply::NoWidth) g_variant_dict_insert(&d, "width", "u", guint32(width));
        g_variant_dict_insert(&d, "height", "u", guint32(height));
        g_variant_dict_insert(&d, "stride", "u", guint32(stride));
        // The 99 turns up again in the error text that BadAnswers expects.
        g_variant_dict_insert(&d, "format", "u", guint32(self->reply_ == Reply::UnknownFormat ? 99 : 5));
        g_variant_dict_insert(&d, "scale", "d", 1.0);
        // The dictionary is a floating reference taken over by the tuple, and the tuple by the
        // reply, so nothing is unreferenced here.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", g_variant_dict_end(&d)));
    }

    // Being static, the table already exists when its address goes to the base constructor, which
    // runs before this class's own members are built.
    static constexpr GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};
    Reply reply_;
    mutable std::mutex mutex_;
    std::vector<std::string> outputs_;
    std::vector<int> held_;
    std::vector<GDBusMethodInvocation*> invocations_;
};

// The portal, as far as the KWin capture reaches it.
class RecordingFallback final : public ScreenCapture {
public:
    bool isSupported() const override { return true; }
    // Differs from what ScreenCaptureKWin says while KWin is still in use, so the value it returns
    // shows whose permission it is reporting.
    bool preflightAccess() const override { return false; }
    void requestAccess() override { ++accessRequests; }
    void openAccessSettings() override {}
    // Completes before it returns, with no image and a text of its own, so a test can recognise an
    // outcome that came through the fallback.
    void capture(const std::string& displayID, int, int, Completion completion) override
    {
        captured.push_back(displayID);
        completion({}, "from the fallback");
    }
    std::vector<std::string> captured;
    int accessRequests = 0;
};

class KWinScreenshot : public test::PrivateSessionBusTest {
protected:
    // answered separates a capture that failed from one whose completion did not run at all.
    struct Outcome {
        bool answered = false;
        Image image;
        std::optional<std::string> error;
    };
    Outcome captureOnce(ScreenCapture& capture, int width = 4, int height = 3)
    {
        Outcome out;
        capture.capture("DP-2", width, height, [&](Image image, std::optional<std::string> error) {
            out = {true, std::move(image), std::move(error)};
        });
        // The completion writes into a local of this method, so the wait has to outlast the
        // capture's own time limit. The loop does not block, so the deadline is checked even when
        // no events arrive.
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!out.answered && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
        return out;
    }

    test::LogCapture logs;
    RecordingFallback portal;
};

TEST_F(KWinScreenshot, Pixels_ReadFromThePipeRowByRow)
{
    FakeKWin kwin(Reply::Pixels);
    ScreenCaptureKWin capture(portal);
    EXPECT_TRUE(capture.preflightAccess()) << "KWin's restriction is not the user's question";
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.answered);
    // The streamed text is evaluated only if the check fails, which is when there is an error to
    // dereference.
    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_TRUE(out.image);
    const std::vector<uint8_t> rgba = images::rgbaPixels(out.image);
    ASSERT_EQ(rgba.size(), 4u * 3 * 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = &rgba[size_t(y * 4 + x) * 4];
            // The expected order is now R, G, B, A with the padding gone. Pixel x=3, y=2 starts at
            // byte 44 and reads 200, 70, 30, 255.
            EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{200, 50 + 10 * y, 10 * x, 255})) << x << "," << y;
        }
    EXPECT_EQ(kwin.outputs(), std::vector<std::string>{"DP-2"});
    EXPECT_TRUE(portal.captured.empty());
}

TEST_F(KWinScreenshot, NotAuthorized_ThePortalFromThenOn)
{
    FakeKWin kwin(Reply::NotAuthorized);
    ScreenCaptureKWin capture(portal);
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.error, std::optional<std::string>("from the fallback"));
    EXPECT_EQ(portal.captured, std::vector<std::string>{"DP-2"});
    EXPECT_TRUE(logs.contains("Glimmerdock: KWin refuses its screenshot service to this copy; using the desktop's "
                              "screenshot portal"));
    // The permission is the portal's now.
    EXPECT_FALSE(capture.preflightAccess());
    capture.requestAccess();
    EXPECT_EQ(portal.accessRequests, 1);
    // Its outcome is not needed: the two counts below show that this second capture went to the
    // portal without another call to KWin.
    captureOnce(capture);
    EXPECT_EQ(kwin.outputs().size(), 1u) << "asked KWin again after its refusal";
    EXPECT_EQ(portal.captured.size(), 2u);
}

TEST_F(KWinScreenshot, BadAnswers_FailWithTheirReason)
{
    struct Case {
        Reply reply;
        const char* reason;
    };
    const Case cases[] = {
        {Reply::ShortData, "bytes for a 4×3 screenshot"},
        {Reply::UnknownFormat, "pixel format we do not read (99)"},
        {Reply::NoWidth, "lacks the image's size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case gets a new fake and a new capture, so nothing remembered from one answer
        // affects the next.
        FakeKWin kwin(c.reply);
        ScreenCaptureKWin capture(portal);
        Outcome out = captureOnce(capture);
        ASSERT_TRUE(out.answered);
        EXPECT_FALSE(out.image);
        ASSERT_TRUE(out.error);
        EXPECT_NE(out.error->find(c.reason), std::string::npos) << *out.error;
    }
    // A malformed answer is reported as a failure; unlike a refusal, it does not send the capture
    // to the portal.
    EXPECT_TRUE(portal.captured.empty());
}

TEST_F(KWinScreenshot, NeverAnswers_FailsAtTheTimeOut)
{
    FakeKWin kwin(Reply::Never);
    // The short limit passed here ends well before captureOnce stops waiting, so the time-out is
    // what completes the capture.
    ScreenCaptureKWin capture(portal, 300);
    Outcome out = captureOnce(capture);
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.image);
    EXPECT_EQ(out.error, std::optional<std::string>("KWin's screenshot service did not answer in time"));
}

TEST_F(KWinScreenshot, NoKWin_ThePortal)
{
    // With no fake started, nobody owns KWin's name on the private bus. The false below is the
    // fallback's answer.
    ScreenCaptureKWin capture(portal);
    Outcome out = captureOnce(capture);
    EXPECT_EQ(portal.captured, std::vector<std::string>{"DP-2"});
    EXPECT_FALSE(capture.preflightAccess());
}

}  // namespace
}  // namespace gd
