#include "internal/updater/service.h"

// Placeholders until the core update lands.
namespace nabix::updater {

Result<std::string> Service::ApplyCoreUpdate(std::string_view) {
  return errors::New("not built yet");
}
Result<std::string> Service::ApplyManualCoreUpdate(const std::string&, std::string_view,
                                                   std::string_view) {
  return errors::New("not built yet");
}
Error Service::ApplyBinaryFromPackage(const std::string&, std::string_view) {
  return errors::New("not built yet");
}
Error ExtractCoreBinaryFromZip(const std::string&, const std::string&) {
  return errors::New("not built yet");
}
Error ExtractCoreBinaryFromTarGz(const std::string&, const std::string&) {
  return errors::New("not built yet");
}

}  // namespace nabix::updater
