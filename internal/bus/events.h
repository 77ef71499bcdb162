// What the system says on the event bus, and the one in-process signal that
// "the site changed" (package `bus`, namespace nabix::bus).
//
// Bus events. Every event the code publishes is named here, with the
// builder of its data; publishers use these and no literal names, so a
// subscriber (the webhooks receive every event, "*") sees one vocabulary.
//
//   "post.created"     PostEvent {id, title, slug, lang}: content::Service,
//                      after a create and after a translation's draft
//   "post.updated"     PostEvent: content::Service, after an update
//   "post.published"   PostEvent: content::Service, after post.created or
//                      post.updated of a post saved published
//   "post.deleted"     PostDeletedEvent {id}: content::Service, after a delete
//   "post.translated"  PostTranslatedEvent {source_id, target_id,
//                      source_lang, target_lang}: content::Service, after the
//                      draft's post.created
//   "theme.activated"  ThemeActivatedEvent {theme}: theme::Manager, after an
//                      activation
//   "options.updated"  the saved options, secret values masked: the options
//                      endpoint; PluginOptionsEvent {plugin_id}: a plugin's
//                      settings save
//   "plugin.fault"     PluginFaultEvent {plugin_id, entry, error, is_timeout,
//                      is_panic}: plugin::Sandbox, after a failed guarded call
//   "plugin.tripped"   PluginTrippedEvent {plugin_id, entry, error}:
//                      plugin::Sandbox, after the failure that trips its health
//
// Who listens: the webhooks (every event; options.updated loses its
// credential keys on the way out); SiteChanged::Follow, for the events of
// kSiteEvents.
//
// The change signal. SiteChanged says that what visitors see may have
// changed, so whatever keeps an answer derived from the site empties it. It
// is not a bus event and never reaches a webhook. It is raised:
//   - by SiteChanged::Follow on each of kSiteEvents, on the bus's workers,
//     with the event's name;
//   - directly, on the writer's thread before it answers, by every write
//     that changes the site outside those events: plugin reload, toggle,
//     enable, disable, uninstall and settings saves; theme file writes,
//     commits, snapshot restores and copilot edits; download repository
//     uploads, updates and deletes; theme package installs.
// Who listens: the page cache (it empties; middlewares::PageCache::
// Subscribe), the read memos of the read pool (db::ReadPool::
// ForgetMemos) and the public pages' memory of spent renders (it empties;
// front::RegisterFrontRoutes). Start-up makes the one signal and wires the
// first two; the route table hands it to the front routes.
//
// Thread safety: Subscribe and Raise may be called from any thread. Raise
// runs the listeners on the caller's thread, without a lock held; a
// listener may raise again or subscribe (the new listener hears the next
// change).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/value_fwd.h"

namespace nabix::bus {

class EventBus;

inline constexpr std::string_view kPostCreated = "post.created";
inline constexpr std::string_view kPostUpdated = "post.updated";
inline constexpr std::string_view kPostPublished = "post.published";
inline constexpr std::string_view kPostDeleted = "post.deleted";
inline constexpr std::string_view kPostTranslated = "post.translated";
inline constexpr std::string_view kThemeActivated = "theme.activated";
inline constexpr std::string_view kOptionsUpdated = "options.updated";
inline constexpr std::string_view kPluginFault = "plugin.fault";
inline constexpr std::string_view kPluginTripped = "plugin.tripped";

// The bus events after which visitors may see another site.
inline constexpr std::string_view kSiteEvents[] = {
    kPostCreated, kPostUpdated, kPostDeleted, kPostPublished, kThemeActivated, kOptionsUpdated};

// {id, title, slug, lang}: post.created, post.updated, post.published.
json::Value PostEvent(int64_t id, std::string_view title, std::string_view slug,
                      std::string_view lang);
// {id}: post.deleted.
json::Value PostDeletedEvent(int64_t id);
// {source_id, target_id, source_lang, target_lang}: post.translated.
json::Value PostTranslatedEvent(int64_t source_id, int64_t target_id, std::string_view source_lang,
                                std::string_view target_lang);
// {theme}: theme.activated.
json::Value ThemeActivatedEvent(std::string_view theme);
// {plugin_id}: options.updated after a plugin's settings save. The options
// endpoint's form is the saved object itself, secrets masked by the caller.
json::Value PluginOptionsEvent(std::string_view plugin_id);
// {plugin_id, entry, error, is_timeout, is_panic}: plugin.fault.
json::Value PluginFaultEvent(std::string_view plugin_id, std::string_view entry,
                             std::string_view error, bool is_timeout, bool is_panic);
// {plugin_id, entry, error}: plugin.tripped.
json::Value PluginTrippedEvent(std::string_view plugin_id, std::string_view entry,
                               std::string_view error);

// One raise of the signal.
struct SiteChange {
  // The bus event that announced it; empty for a write that raised it itself.
  std::string_view event;
};

class SiteChanged {
 public:
  using Listener = std::function<void(const SiteChange&)>;

  SiteChanged();
  SiteChanged(const SiteChanged&) = delete;
  SiteChanged& operator=(const SiteChanged&) = delete;

  // Adds a listener; listeners run in the order added. Everything a
  // listener refers to must outlive the signal's raisers.
  void Subscribe(Listener listener);

  // Runs every listener with `change` before returning.
  void Raise(const SiteChange& change = {}) const;

  // Raises the signal, on the bus's workers, for each event of kSiteEvents
  // published on `bus`. Call once; the signal must outlive the bus's
  // workers.
  void Follow(EventBus& bus);

 private:
  using Listeners = std::vector<Listener>;

  mutable std::mutex mu_;
  // Guarded by mu_; replaced whole by Subscribe, so Raise runs a copy it
  // took without holding mu_.
  std::shared_ptr<const Listeners> listeners_;
};

}  // namespace nabix::bus
