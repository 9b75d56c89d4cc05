// The entry point of TolvaneInstaller.exe.
#include <memory>
#include <thread>

#include "installer/boot.h"
#include "installer/global_config.h"
#include "installer/install.h"
#include "ui/front_end.h"
#include "ui/startup_hooks.h"
#include "zorvic/zorvic_client.h"

int main() {
  if (!Initialize(WindowStartupHooks())) {
    Shutdown();
    return 0;
  }
  SaveSvid(ZorvicClient::ZorvicDeviceId());
  std::thread(&EnvStatusThreadProc).detach();

  GlobalConfig& config = GlobalConfig::Instance();
  std::shared_ptr<InstallWrapper> front_end = CreateFrontEnd(config);
  front_end->SetInstall(std::make_unique<Install>(std::weak_ptr<IInstallNotify>(front_end)));
  front_end->Exec();
  Shutdown();
  return config.exit_code;
}
