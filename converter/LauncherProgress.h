// TLauncherProgress: mirrors a progress value on the desktop's launcher or dock entry of
// the program, through the com.canonical.Unity.LauncherEntry D-Bus signal that KDE Plasma
// and common docks honour. Does nothing where there is no session bus.
#pragma once

#include <QObject>
#include <QString>

class TLauncherProgress : public QObject {
 public:
  // `desktopFile` names the program's .desktop file, e.g. "zelvan.desktop".
  TLauncherProgress(const QString& desktopFile, QObject* parent = nullptr);

  // Shows position/maximum on the launcher entry; hides it while the position is 0 (or
  // there is no maximum). Repeats of the shown state are not sent again.
  void SetProgress(int position, int maximum);

  // The D-Bus object path and interface of the signal.
  static const QString kObjectPath;
  static const QString kInterface;

 private:
  QString FAppUri;
  double FShownProgress = -1.0;
  bool FShownVisible = false;
};
