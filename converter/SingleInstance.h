// TSingleInstance: one converter window per user. The running converter listens on a
// per-user local socket named "ZELVANMutexName"; a later start finds it there, asks it to
// bring its window to the front, and ends without a window of its own.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

class TSingleInstance : public QObject {
 public:
  explicit TSingleInstance(QObject* parent = nullptr);

  // The socket's name: "ZELVANMutexName" in $XDG_RUNTIME_DIR (private to the user), else
  // "ZELVANMutexName-<uid>" in the system's socket folder.
  static QString ServerName();

  // True when a running converter accepted the connection; it has then been asked to
  // bring its window to the front. False when none listens (also for a stale socket).
  static bool AskRunningInstanceToRaise(const QString& name = ServerName());

  // Listens for later starts, owner-only. A socket left behind by a converter that did not
  // end cleanly is removed first; a live one is never taken over. False when listening is
  // impossible or another converter took the name meanwhile; the converter then simply runs
  // without answering later starts.
  bool Listen(const QString& name = ServerName());

  // Called on the UI thread for every raise request.
  std::function<void()> OnRaiseRequest;

 private:
  void AcceptConnections();
  QLocalServer FServer;
};
