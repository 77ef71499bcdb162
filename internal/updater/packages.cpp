#include "internal/updater/packages.h"

// Placeholders until the packages land.
namespace nabix::updater {

Result<std::string> Service::InstallOrUpdatePackage(std::string_view, std::string_view,
                                                    std::string_view) {
  return errors::New("not built yet");
}
std::vector<LocalPackageMeta> Service::ListLocalPlugins() const { return {}; }
Error Service::ApplyThemeZip(const std::string&, const std::string&) {
  return errors::New("not built yet");
}
Error Service::ApplyPluginZip(const std::string&, const std::string&) {
  return errors::New("not built yet");
}
Error ExtractSafePackageZip(const std::string&, const std::string&, std::string_view,
                            const std::function<bool(std::string_view)>&, int64_t) {
  return errors::New("not built yet");
}
Error BackupDirIfExists(const std::string&, const std::string&) {
  return errors::New("not built yet");
}

}  // namespace nabix::updater
