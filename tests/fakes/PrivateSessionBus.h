#pragma once
// A session bus of each test's own (GTestDBus sets DBUS_SESSION_BUS_ADDRESS for the process),
// up before the test and down after it, so that stand-in services and the code under test
// meet only each other and nothing of one test's bus is left for the next.

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace gd::test {

class PrivateSessionBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    void TearDown() override
    {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

private:
    GTestDBus* bus_ = nullptr;
};

}  // namespace gd::test
