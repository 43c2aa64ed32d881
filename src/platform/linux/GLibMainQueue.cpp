#include "platform/linux/GLibMainQueue.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace vk::linux_backend {

namespace {

struct Scheduled {
  Job job;
  std::shared_ptr<WorkItemState> state;
  bool repeats = false;
};

gboolean runScheduled(gpointer data) {
  auto* scheduled = static_cast<Scheduled*>(data);
  if (scheduled->state && scheduled->state->cancelled) return G_SOURCE_REMOVE;
  scheduled->job();
  if (scheduled->repeats && !(scheduled->state && scheduled->state->cancelled)) return G_SOURCE_CONTINUE;
  if (scheduled->state) scheduled->state->finished = true;
  return G_SOURCE_REMOVE;
}

void dropScheduled(gpointer data) { delete static_cast<Scheduled*>(data); }

guint milliseconds(double seconds) {
  return static_cast<guint>(std::clamp(std::ceil(seconds * 1000), 0.0, 86400000.0));
}

// Attaching a source is safe from any thread and wakes the context.
void attach(GMainContext* context, GSource* source, Scheduled* scheduled) {
  g_source_set_callback(source, runScheduled, scheduled, dropScheduled);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

GLibMainQueue::GLibMainQueue()
    : context_(g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)),
      owner_(std::this_thread::get_id()) {}

GLibMainQueue::~GLibMainQueue() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GLibMainQueue::async(Job job) {
  attach(context_, g_idle_source_new(), new Scheduled{std::move(job), nullptr, false});
}

WorkItem GLibMainQueue::asyncAfter(double seconds, Job job) {
  auto state = std::make_shared<WorkItemState>();
  attach(context_, g_timeout_source_new(milliseconds(seconds)), new Scheduled{std::move(job), state, false});
  return WorkItem(state);
}

void GLibMainQueue::postAfter(double seconds, Job job) {
  attach(context_, g_timeout_source_new(milliseconds(seconds)), new Scheduled{std::move(job), nullptr, false});
}

WorkItem GLibMainQueue::repeating(double interval, Job job) {
  auto state = std::make_shared<WorkItemState>();
  attach(context_, g_timeout_source_new(std::max(1u, milliseconds(interval))), new Scheduled{std::move(job), state, true});
  return WorkItem(state);
}

bool GLibMainQueue::runUntil(double timeoutSeconds, const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short tick bounds each blocking turn, so the deadline is kept.
    auto tick = std::make_shared<WorkItemState>();
    attach(context_, g_timeout_source_new(10), new Scheduled{[] {}, tick, false});
    g_main_context_iteration(context_, TRUE);
    tick->cancelled = true;
  }
  return true;
}

void GLibMainQueue::run() { g_main_loop_run(loop_); }

void GLibMainQueue::quit() { g_main_loop_quit(loop_); }

}  // namespace vk::linux_backend
