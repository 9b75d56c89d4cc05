// IInstallNotify: the interface through which the install pipeline reaches its front end. The
// pipeline holds only a weak reference, so a notice after the front end is gone is dropped.
//
// OnInstallStatus is called on the install task thread, OnAppProgress and OnUserInstallCtrl on
// messaging handler threads; HandleInstallStatus and HandleAppProgress run on the front end's own
// thread.
#pragma once

#include "installer/install_messages.h"
#include "installer/install_status.h"

namespace installer {

class IInstallNotify {
 public:
  // Registers the installer's message handlers (InitIpc).
  IInstallNotify() { InitIpc(); }
  virtual ~IInstallNotify() = default;
  IInstallNotify(const IInstallNotify&) = delete;
  IInstallNotify& operator=(const IInstallNotify&) = delete;

  virtual void OnInstallStatus(const InstallStatus& status) = 0;
  virtual void OnAppProgress(const InstallerAppInstallState& state) = 0;
  virtual void HandleInstallStatus(const InstallStatus& status) = 0;
  virtual void HandleAppProgress(const InstallerAppInstallState& state) = 0;
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;

 private:
  // The messages 50001 and 50002 and, in download-only mode, the stop-download query; they reach
  // the front end once it is attached (install_messages.h).
  void InitIpc();
};

}  // namespace installer
