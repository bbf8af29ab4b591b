#include "SingleInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalSocket>

#include "ClientRoutines.h"
#include "NativePath.h"

namespace {
const QString kInstanceKey = QStringLiteral("ZELVANMutexName");
const QByteArray kRaiseRequest = QByteArrayLiteral("raise\n");
const QByteArray kOpenRequest = QByteArrayLiteral("open ");
// A request line longer than this is no request of ours (a path is at most 4096 bytes, three
// times that when percent-encoded).
constexpr qint64 kMaxRequestBytes = 64 * 1024;
constexpr int kConnectTimeoutMs = 2000;
// A Unix socket's path holds at most 107 bytes (sun_path without its terminating zero).
constexpr qsizetype kSocketPathMax = 107;

// Connects to `name`; true only when a process of this user accepted.
bool ConnectToOwnInstance(QLocalSocket& socket, const QString& name) {
  socket.connectToServer(name, QIODevice::WriteOnly);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  if (TSingleInstance::PeerIsThisUser(static_cast<int>(socket.socketDescriptor()))) return true;
  // Another user listens under our name: not ours to talk to or replace.
  socket.abort();
  return false;
}
}  // namespace

bool TSingleInstance::PeerIsThisUser(int socketDescriptor) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof(peer))
    return false;
  return peer.uid == ::geteuid();
}

TSingleInstance::TSingleInstance(QObject* parent) : QObject(parent) {
  FServer.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&FServer, &QLocalServer::newConnection, this, &TSingleInstance::AcceptConnections);
}

QString TSingleInstance::ServerName() {
  const QString uid = QString::number(::geteuid());
  const QString runtimeFolder = GetRuntimeFolder();
  if (!runtimeFolder.isEmpty()) return runtimeFolder + u'/' + kInstanceKey;
  // No runtime folder: a folder of our own in the shared temporary folder, so no other user
  // can take or block the name.
  const QString folder = GetTempFolder() + QStringLiteral("/zelvan-") + uid;
  const QString name = folder + u'/' + kInstanceKey;
  if (EncodePath(name).size() <= kSocketPathMax &&
      PrivateFolderProblem(folder, QStringLiteral("the socket folder")).isEmpty())
    return name;
  return kInstanceKey + u'-' + uid;
}

QString TSingleInstance::OwnFallbackName(const QString& name) {
  return name + u'-' + QString::number(::getpid());
}

namespace {

// Sends `requests` to the running converter of this user; false when none listens.
bool SendRequests(const QByteArray& requests, const QString& name) {
  QLocalSocket socket;
  if (!ConnectToOwnInstance(socket, name)) return false;
  // Found: ask once, whatever comes of it.
  socket.write(requests);
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

}  // namespace

bool TSingleInstance::AskRunningInstanceToRaise(const QString& name) {
  return SendRequests(kRaiseRequest, name);
}

bool TSingleInstance::AskRunningInstanceToOpen(const QString& file, const QString& name) {
  // The path's own bytes, so a name that is not UTF-8 arrives as it is.
  return SendRequests(kRaiseRequest + kOpenRequest + EncodePath(file).toPercentEncoding() + '\n',
                      name);
}

bool TSingleInstance::Listen(const QString& name) {
  // A converter that started at the same moment may have just taken the name: its socket
  // is left alone (listening would silently replace the file). Only a socket nobody
  // answers on is stale and replaced.
  QLocalSocket probe;
  probe.connectToServer(name, QIODevice::WriteOnly);
  if (probe.waitForConnected(kConnectTimeoutMs)) {
    const bool ours = PeerIsThisUser(static_cast<int>(probe.socketDescriptor()));
    probe.abort();
    if (ours) return false;
    // Another user's socket under our name is left alone; ours goes beside it.
    return FServer.listen(OwnFallbackName(name));
  }
  if (FServer.listen(name)) return true;
  if (FServer.serverError() != QAbstractSocket::AddressInUseError) return false;
  QLocalServer::removeServer(name);
  return FServer.listen(name);
}

void TSingleInstance::AcceptConnections() {
  while (QLocalSocket* socket = FServer.nextPendingConnection()) {
    // The socket is owner-only; a privileged process of another user could still connect,
    // and is not taken for a later start of ours.
    if (!PeerIsThisUser(static_cast<int>(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    const auto readRequests = [this, socket] {
      while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxRequestBytes);
        if (line == kRaiseRequest) {
          if (OnRaiseRequest) OnRaiseRequest();
        } else if (line.startsWith(kOpenRequest) && line.endsWith('\n')) {
          const QByteArray encoded = line.mid(kOpenRequest.size()).chopped(1);
          const QString file = DecodePath(QByteArray::fromPercentEncoding(encoded));
          if (!file.isEmpty() && OnOpenRequest) OnOpenRequest(file);
        }
      }
      // A line without end that has grown too long: not a converter of ours talking.
      if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
    };
    connect(socket, &QLocalSocket::readyRead, this, readRequests);
    // A quick client may be gone before its bytes were read: read what it left, then drop it.
    connect(socket, &QLocalSocket::disconnected, this, [socket, readRequests] {
      readRequests();
      socket->deleteLater();
    });
  }
}
