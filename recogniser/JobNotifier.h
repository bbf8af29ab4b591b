// TJobNotifier: says on the desktop how a recogniser job ended, through the freedesktop
// notification service (org.freedesktop.Notifications on the session bus). A written PDF gets
// "Searchable PDF written: <name>" with two actions: open the PDF in the user's default reader,
// and show it in its folder (the file manager's org.freedesktop.FileManager1.ShowItems, else
// the folder opened). A failure gets the failure text. Without a session bus or a notification
// service nothing happens. No widgets: only Qt D-Bus and the desktop's URL opener.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QDBusPendingCallWatcher;
class QTimer;

class TJobNotifier : public QObject {
 public:
  explicit TJobNotifier(QObject* parent = nullptr);
  ~TJobNotifier() override;

  void NotifyWritten(const QString& pdf);
  void NotifyFailed(const QString& pdf, const QString& failure);

  // True while a notification may still be answered: a reply from the service is awaited, or
  // the notification with actions is still shown. The actions are carried out by this object,
  // so its process has to stay until then (at most AnswerLimitMs() after posting).
  bool Pending() const;
  // Called once nothing is pending any more.
  std::function<void()> OnSettled;

  static constexpr int kDefaultAnswerLimitMs = 5 * 60 * 1000;
  int AnswerLimitMs() const { return FAnswerLimitMs; }
  void SetAnswerLimitMs(int ms) { FAnswerLimitMs = ms; }

 private:
  void Post(const QString& summary, const QString& body, const QString& pdf, bool withActions);
  void Posted(QDBusPendingCallWatcher* watcher, const QString& pdf);
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);
  void ShowInFolder(const QString& pdf);
  void Settle();

  int FAnswerLimitMs = kDefaultAnswerLimitMs;
  int FCallsAwaited = 0;  // replies not yet in
  uint FShownId = 0;      // the notification with actions that is still shown; 0: none
  QString FShownPdf;
  QTimer* FLimit = nullptr;
  bool FSignalsConnected = false;
};
