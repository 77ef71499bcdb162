// The page scripts of the enabled plugins, for the theme's head and footer.

#include <mutex>
#include <set>

#include "internal/platform/text/text.h"
#include "internal/plugin/manager.h"

namespace nabix::plugin {

std::vector<std::string> Manager::GetActiveScripts(const std::string& position) const {
  auto view = this->view();
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const auto& [id, m] : view->manifests) {  // std::map: ids in byte order
    if (!m.enabled) continue;
    const std::vector<std::string>& entries =
        position == "head" ? m.head_scripts : m.footer_scripts;
    for (const std::string& entry : entries) {
      std::string url = text::TrimSpace(entry);
      if (url.empty()) continue;
      if (!url.starts_with("/") && !url.starts_with("http://") && !url.starts_with("https://")) {
        if (url.starts_with("./")) url.erase(0, 2);
        url = "/plugins/" + id + "/" + url;
      }
      if (seen.insert(url).second) urls.push_back(std::move(url));
    }
  }
  return urls;
}

}  // namespace nabix::plugin
