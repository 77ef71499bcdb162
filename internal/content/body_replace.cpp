// The copilot's rewrite of a post's body.
#include "internal/content/service.h"

namespace nabix::content {

Result<int64_t> Service::ReplaceBodyHTML(int64_t id, const std::string& html,
                                         const std::string& title) {
  (void)id, (void)html, (void)title;
  return errors::New("not built yet");
}

}  // namespace nabix::content
