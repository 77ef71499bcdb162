#include "internal/theme/render_scope.h"

#include "internal/theme/engine.h"

namespace nabix::theme {

RenderScope::RenderScope(db::ReadPool* reads, db::ReadScope::Share share) {
  if (reads != nullptr) reads_.emplace(*reads, share);
}

RenderScope::~RenderScope() = default;

const tmpl::Value& RenderScope::ThemeValue(const ActiveTheme& theme) {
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
