// The entry point of TolvaneInstaller.exe.
#include <memory>
#include <thread>

#include "installer/boot.h"
#include "installer/global_config.h"
#include "installer/install.h"
#include "ui/diagnosis.h"
#include "ui/front_end.h"
#include "ui/startup_hooks.h"
#include "zorvic/zorvic_client.h"

// Prepares the installer, gives the front end an install job, and runs it until Exec returns. When
// Initialize fails, the process shuts down and still exits with 0.
int main() {
  ui::SetDiagnosisJob(ui::DiagnosisPackJob());
  if (!installer::Initialize(ui::WindowStartupHooks())) {
    installer::Shutdown();
    return 0;
  }
  installer::SaveSvid(ZorvicClient::ZorvicDeviceId());
  std::thread(&installer::EnvStatusThreadProc).detach();

  installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  std::shared_ptr<installer::InstallWrapper> front_end = ui::CreateFrontEnd(config);
  // The install gets only a weak pointer back to the front end, so the two cannot keep each other
  // alive.
  front_end->SetInstall(
      std::make_unique<installer::Install>(std::weak_ptr<installer::IInstallNotify>(front_end)));
  front_end->Exec();
  installer::Shutdown();
  return config.exit_code;
}
