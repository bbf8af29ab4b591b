#include "SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

namespace {
const QString kInstanceKey = QStringLiteral("ZELVANMutexName");
const QByteArray kRaiseRequest = QByteArrayLiteral("raise\n");
constexpr int kConnectTimeoutMs = 2000;
}  // namespace

TSingleInstance::TSingleInstance(QObject* parent) : QObject(parent) {
  FServer.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&FServer, &QLocalServer::newConnection, this, &TSingleInstance::AcceptConnections);
}

QString TSingleInstance::ServerName() {
  const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtimeFolder.isEmpty() && QDir(runtimeFolder).exists())
    return runtimeFolder + u'/' + kInstanceKey;
  return kInstanceKey + u'-' + QString::number(::getuid());
}

bool TSingleInstance::AskRunningInstanceToRaise(const QString& name) {
  QLocalSocket socket;
  socket.connectToServer(name, QIODevice::WriteOnly);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  // Found: ask once, whatever comes of it.
  socket.write(kRaiseRequest);
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

bool TSingleInstance::Listen(const QString& name) {
  // A converter that started at the same moment may have just taken the name: its socket
  // is left alone (listening would silently replace the file). Only a socket nobody
  // answers on is stale and replaced.
  QLocalSocket probe;
  probe.connectToServer(name, QIODevice::WriteOnly);
  if (probe.waitForConnected(kConnectTimeoutMs)) return false;
  if (FServer.listen(name)) return true;
  if (FServer.serverError() != QAbstractSocket::AddressInUseError) return false;
  QLocalServer::removeServer(name);
  return FServer.listen(name);
}

void TSingleInstance::AcceptConnections() {
  while (QLocalSocket* socket = FServer.nextPendingConnection()) {
    const auto readRequests = [this, socket] {
      while (socket->canReadLine())
        if (socket->readLine() == kRaiseRequest && OnRaiseRequest) OnRaiseRequest();
    };
    connect(socket, &QLocalSocket::readyRead, this, readRequests);
    // A quick client may be gone before its bytes were read: read what it left, then drop it.
    connect(socket, &QLocalSocket::disconnected, this, [socket, readRequests] {
      readRequests();
      socket->deleteLater();
    });
  }
}
