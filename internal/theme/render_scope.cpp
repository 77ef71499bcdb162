/*
 * Builds a page's scope and takes its `theme` and `site` values on first request, so later renders
 * on the same scope reuse them.
 */
#include "internal/theme/render_scope.h"

#include "internal/theme/engine.h"

namespace nabix::theme {

namespace {

permalink::Memo LinkMemo(const options::Store* store, permalink::SharedOptions* shared) {
  if (store == nullptr || shared == nullptr) return permalink::Memo();
  return permalink::Memo(*store, *shared);
}

}  // namespace

RenderScope::RenderScope(const Manager* mgr, db::ReadPool* reads, db::ReadScope::Share share)
    : links_(mgr != nullptr ? LinkMemo(mgr->store_, &mgr->link_options_) : permalink::Memo()) {
  if (reads != nullptr) reads_.emplace(*reads, share);
}

RenderScope::~RenderScope() = default;

const tmpl::Value& RenderScope::ThemeValue(const ActiveTheme& theme) {
  // Serial 0 marks an empty slot. A render under a different activation rebuilds the value in
  // place, so a reference returned earlier then reads the new one.
  if (theme_serial_ != theme.serial) {
    theme_ = theme.ConfigValue();
    theme_serial_ = theme.serial;
  }
  return theme_;
}

const tmpl::Value& RenderScope::SiteValue(const Manager& mgr) {
  if (!site_) site_ = mgr.SiteValue();
  return *site_;
}

}  // namespace nabix::theme
