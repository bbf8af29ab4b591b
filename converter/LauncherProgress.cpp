/*
 * Sends the launcher entry's Update signal on the session bus with a progress fraction and a
 * visibility flag, and skips any state equal to the last one sent successfully.
 */
#include "LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

const QString TLauncherProgress::kObjectPath = QStringLiteral("/com/zelvan/launcher");
const QString TLauncherProgress::kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

TLauncherProgress::TLauncherProgress(const QString& desktopFile, QObject* parent)
    : QObject(parent), FAppUri(QStringLiteral("application://") + desktopFile) {}

void TLauncherProgress::SetProgress(int position, int maximum) {
  const bool visible = position > 0 && maximum > 0;
  // Clamped to 0..1, so position 150 of maximum 100 shows as 1.0; a hidden entry always reports
  // 0.0.
  const double progress =
      visible ? qBound(0.0, static_cast<double>(position) / static_cast<double>(maximum), 1.0)
              : 0.0;
  // FShownProgress starts at -1.0, so even a first hidden state is sent once.
  if (visible == FShownVisible && progress == FShownProgress) return;

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal =
      QDBusMessage::createSignal(kObjectPath, kInterface, QStringLiteral("Update"));
  signal << FAppUri
         << QVariantMap{{QStringLiteral("progress"), progress},
                        {QStringLiteral("progress-visible"), visible}};
  // The state is recorded only after a successful send, so a failed send is tried again on the
  // next call.
  if (bus.send(signal)) {
    FShownProgress = progress;
    FShownVisible = visible;
  }
}
