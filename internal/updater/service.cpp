#include "internal/updater/service.h"

// Placeholders until the feed's operations land.
namespace nabix::updater {

Result<std::string> Service::ResolveReleaseURL(std::string_view) const {
  return errors::New("not built yet");
}
Result<FetchedManifest> Service::FetchManifest(std::string_view, bool) {
  return errors::New("not built yet");
}
std::vector<std::string> Service::GetPersistedRevokedKeys() const { return {}; }
void Service::MergeAndPersistRevokedKeys(const std::vector<std::string>&) {}
Result<std::string> Service::BackupDatabase() { return errors::New("not built yet"); }
Result<Download> Service::DownloadToTempWithSHA256(std::string_view, std::string_view) {
  return errors::New("not built yet");
}
Result<std::string> FileSHA256(const std::string&) { return errors::New("not built yet"); }
Error CopyFile(const std::string&, const std::string&, unsigned) {
  return errors::New("not built yet");
}

}  // namespace nabix::updater
