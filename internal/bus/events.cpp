/*
 * Turns plain arguments into the JSON objects that travel as event data, and keeps the listener
 * list behind the site-change signal. The payload builders copy each string view into an owned
 * string, because bus workers read the data later, when the caller's buffers may be gone. The
 * signal holds its listeners in a shared list that is never edited in place: subscribing swaps in
 * a longer copy, and raising runs the list it picked up.
 */
#include "internal/bus/events.h"

#include <utility>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/platform/json/json.h"

namespace nabix::bus {

json::Value PostEvent(int64_t id, std::string_view title, std::string_view slug,
                      std::string_view lang) {
  // Ids are stored as unsigned numbers, so they must not be negative: -1 would be written as
  // 18446744073709551615.
  return {{"id", static_cast<uint64_t>(id)},
          {"title", std::string(title)},
          {"slug", std::string(slug)},
          {"lang", std::string(lang)}};
}

json::Value PostDeletedEvent(int64_t id) { return {{"id", static_cast<uint64_t>(id)}}; }

json::Value PostTranslatedEvent(int64_t source_id, int64_t target_id, std::string_view source_lang,
                                std::string_view target_lang) {
  return {{"source_id", static_cast<uint64_t>(source_id)},
          {"target_id", static_cast<uint64_t>(target_id)},
          {"source_lang", std::string(source_lang)},
          {"target_lang", std::string(target_lang)}};
}

json::Value ThemeActivatedEvent(std::string_view theme) { return {{"theme", std::string(theme)}}; }

json::Value PluginOptionsEvent(std::string_view plugin_id) {
  return {{"plugin_id", std::string(plugin_id)}};
}

json::Value PluginFaultEvent(std::string_view plugin_id, std::string_view entry,
                             std::string_view error, bool is_timeout, bool is_panic) {
  return {{"plugin_id", std::string(plugin_id)},
          {"entry", std::string(entry)},
          {"error", std::string(error)},
          {"is_timeout", is_timeout},
          {"is_panic", is_panic}};
}

json::Value PluginTrippedEvent(std::string_view plugin_id, std::string_view entry,
                               std::string_view error) {
  return {{"plugin_id", std::string(plugin_id)},
          {"entry", std::string(entry)},
          {"error", std::string(error)}};
}

// Starts with an empty list and not a null pointer, since Subscribe and Raise dereference it
// without a check.
SiteChanged::SiteChanged() : listeners_(std::make_shared<const Listeners>()) {}

void SiteChanged::Subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  // The copy is made under the lock too; otherwise two concurrent calls could extend the same old
  // list and one listener would be lost.
  auto next = std::make_shared<Listeners>(*listeners_);
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

void SiteChanged::Raise(const SiteChange& change) const {
  // This reference keeps the list alive if Subscribe replaces it during the loop.
  std::shared_ptr<const Listeners> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (const Listener& listener : *listeners) listener(change);
}

void SiteChanged::Follow(EventBus& bus) {
  for (std::string_view name : kSiteEvents) {
    // The view handed to Raise points into the bus's event, so a listener that keeps the name must
    // copy it.
    bus.SubscribeAsync(std::string(name),
                       [this](const Event& event) { Raise({.event = event.name}); });
  }
}

}  // namespace nabix::bus
