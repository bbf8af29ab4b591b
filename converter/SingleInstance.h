// TSingleInstance: one converter window per user. The running converter listens on a
// per-user local socket named "ZELVANMutexName"; a later start finds it there, asks it to
// bring its window to the front (and hands it the file it was started with), and ends without
// a window of its own. Each request is one line: "raise", or "open " and the file's path as
// percent-encoded bytes.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

class TSingleInstance : public QObject {
 public:
  explicit TSingleInstance(QObject* parent = nullptr);

  // The socket's name: "ZELVANMutexName" in $XDG_RUNTIME_DIR (private to the user), else
  // in "zelvan-<uid>", a folder of our own (owner-only, created when missing) in the
  // temporary folder; else, when that folder cannot be ours, "ZELVANMutexName-<uid>" in the
  // system's socket folder.
  static QString ServerName();

  // True when a running converter of this user accepted the connection; it has then been
  // asked to bring its window to the front. False when none listens (also for a stale
  // socket) and when the listener is another user's process: that one is told nothing.
  static bool AskRunningInstanceToRaise(const QString& name = ServerName());

  // As AskRunningInstanceToRaise, and then hands it `file` (an absolute path, as DecodePath
  // gives it) to convert.
  static bool AskRunningInstanceToOpen(const QString& file, const QString& name = ServerName());

  // Listens for later starts, owner-only. A socket left behind by a converter that did not
  // end cleanly is removed first; a live one of ours is never taken over, and another user's
  // is left alone (we then listen at OwnFallbackName(name)). False when listening is
  // impossible or another converter of ours took the name meanwhile; the converter then
  // simply runs without answering later starts.
  bool Listen(const QString& name = ServerName());

  // The name Listen takes when another user's process listens at `name`.
  static QString OwnFallbackName(const QString& name);

  // True when the process at the other end of the connected local socket runs as this
  // user (SO_PEERCRED); false for another user and when the system cannot tell.
  static bool PeerIsThisUser(int socketDescriptor);

  // The name the server listens at; empty before Listen succeeded.
  QString ListeningName() const { return FServer.fullServerName(); }

  // Called on the UI thread for every raise request.
  std::function<void()> OnRaiseRequest;
  // Called on the UI thread for every file handed over, after its raise request.
  std::function<void(const QString& file)> OnOpenRequest;

 private:
  void AcceptConnections();
  QLocalServer FServer;
};
