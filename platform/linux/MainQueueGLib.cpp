/*
 * Schedules tasks as sources on GLib's default main context, which run when that context is
 * iterated. Each task is moved to the heap and belongs to its source, and GLib calls destroyTask
 * when the source goes away.
 */
#include "platform/linux/MainQueueGLib.h"

#include <glib.h>

#include <cmath>

namespace gd {

namespace {
gboolean runOnce(gpointer data)
{
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runRepeating(gpointer data)
{
    (*static_cast<Task*>(data))();
    return G_SOURCE_CONTINUE;
}

void destroyTask(gpointer data) { delete static_cast<Task*>(data); }

// Rounds to the nearest millisecond: 0.25 gives 250, 0.0004 gives 0, and negative delays become 0.
guint milliseconds(double seconds) { return seconds <= 0 ? 0 : static_cast<guint>(std::llround(seconds * 1000.0)); }
}  // namespace

void MainQueueGLib::async(Task task)
{
    // g_idle_add_full is safe from any thread and wakes the default context.
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new Task(std::move(task)), destroyTask);
}

void MainQueueGLib::after(double seconds, Task task)
{
    g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds(seconds), runOnce, new Task(std::move(task)), destroyTask);
}

void MainQueueGLib::every(double seconds, Task task)
{
    g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds(seconds), runRepeating, new Task(std::move(task)), destroyTask);
}

// True while the calling thread owns the default context, as it does inside a running main loop.
bool MainQueueGLib::isMainThread() const { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace gd
