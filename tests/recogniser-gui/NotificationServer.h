// A desktop's notification service and file manager, of the test's own, for a private session
// bus: they record every call they get, and the notification service answers as a desktop
// would when the test says so (an action clicked, a notification closed).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class TNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct TNotification {
    uint Id = 0;
    QString AppName;
    uint ReplacesId = 0;
    QString AppIcon, Summary, Body;
    QStringList Actions;
    QVariantMap Hints;
    int ExpireTimeout = 0;
  };
  QList<TNotification> Received;
  QList<uint> CloseRequests;
  QStringList Offered = {QStringLiteral("actions"), QStringLiteral("body")};

  // Takes the service's name on `bus` (a connection of its own, not the session bus of the
  // code under test).
  bool Register(QDBusConnection bus) {
    return bus.registerObject(
               QStringLiteral("/org/freedesktop/Notifications"), this,
               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
           bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }

  void Click(uint id, const QString& action) { emit ActionInvoked(id, action); }
  void Dismiss(uint id) { emit NotificationClosed(id, 2); }  // 2: closed by the user

 public slots:
  QStringList GetCapabilities() { return Offered; }
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    Received.append(
        {FNextId, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout});
    return FNextId++;
  }
  void CloseNotification(uint id) { CloseRequests.append(id); }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("test notifications");
  }

 signals:
  void ActionInvoked(uint id, const QString& action_key);
  void NotificationClosed(uint id, uint reason);

 private:
  uint FNextId = 7;
};

class TFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QList<QStringList> Shown;

  bool Register(QDBusConnection bus) {
    return bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                              QDBusConnection::ExportAllSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
  }

 public slots:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    Q_UNUSED(startup_id);
    Shown.append(uris);
  }
};
