/*
 * Builds, sends and receives length-prefixed UTF-16 request messages over a local socket.
 * SendCopyData connects, writes one framed message and blocks until the 4-byte result arrives.
 * TCopyDataReceiver accepts each connection and reads every complete message off it. A sender
 * frames its text with CopyDataBytes and then FrameCopyData. The receiver passes the raw cbData
 * bytes to its handler, and Listen must run before any connection is accepted.
 */
#include "CopyDataMessage.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QtEndian>
#include <algorithm>

#include "ClientRoutines.h"

namespace {

constexpr qsizetype kPrefixBytes = 4;

QByteArray LittleEndian32(uint32_t value) {
  QByteArray bytes(kPrefixBytes, '\0');
  qToLittleEndian<quint32>(value, bytes.data());
  return bytes;
}

}  // namespace

QString CopyDataServerName(qint64 processId) {
  const QString name = QStringLiteral("fendra-") + QString::number(processId);
  const QString runtimeFolder = GetRuntimeFolder();
  if (!runtimeFolder.isEmpty()) return runtimeFolder + u'/' + name;
  return name;
}

QByteArray CopyDataBytes(const QString& text) {
  // The byte count is two per UTF-16 unit plus the zero unit, which the zero-filled array already
  // holds; "ab" gives 6 bytes, the last two zero.
  QByteArray bytes((text.size() + 1) * 2, '\0');
  qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
  return bytes;
}

QByteArray FrameCopyData(const QByteArray& bytes, uint32_t cbData) {
  // Together with the resize, this cuts a long input and zero-pads a short one, so the payload is
  // exactly cbData bytes: 3 bytes with cbData 6 gain 3 zeros.
  QByteArray data = bytes.left(static_cast<qsizetype>(cbData));
  data.resize(static_cast<qsizetype>(cbData), '\0');
  return LittleEndian32(cbData) + data;
}

QString CopyDataText(const QByteArray& data) {
  // An odd count drops its last byte; 6 bytes give 2 units, and a count below 4 gives the empty
  // text.
  const qsizetype units = data.size() / 2 - 1;
  if (units <= 0) return {};
  QString text(units, Qt::Uninitialized);
  qFromLittleEndian<char16_t>(data.constData(), units, text.data());
  return text;
}

bool SendCopyData(const QString& serverName, const QByteArray& framed, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // All waits share one timeoutMs budget, so the whole exchange is bounded; once the budget is
  // spent, each wait gets 0.
  const auto left = [&] { return std::max(0, timeoutMs - static_cast<int>(clock.elapsed())); };

  QLocalSocket socket;
  socket.connectToServer(serverName);
  if (!socket.waitForConnected(left())) return false;
  socket.write(framed);
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(left())) return false;
  while (socket.bytesAvailable() < kPrefixBytes)
    if (!socket.waitForReadyRead(left())) return false;
  socket.read(kPrefixBytes);  // the message result; always 0
  socket.disconnectFromServer();
  return true;
}

TCopyDataReceiver::TCopyDataReceiver(THandler handler, QObject* parent)
    : QObject(parent), FHandler(std::move(handler)) {}

TCopyDataReceiver::~TCopyDataReceiver() = default;

bool TCopyDataReceiver::Listen(const QString& serverName) {
  if (FServer == nullptr) {
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TCopyDataReceiver::AcceptConnections);
  }
  // The name holds our own process id, so a socket file already there is a leftover of an
  // ended process that had the same id.
  QLocalServer::removeServer(serverName);
  return FServer->listen(serverName);
}

void TCopyDataReceiver::AcceptConnections() {
  while (QLocalSocket* socket = FServer->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadMessages(socket); });
    ReadMessages(socket);
  }
}

void TCopyDataReceiver::ReadMessages(QLocalSocket* socket) {
  for (;;) {
    if (socket->bytesAvailable() < kPrefixBytes) return;
    uchar prefix[kPrefixBytes];
    // Peeking leaves a partial message buffered whole; the prefix is skipped only once all cbData
    // bytes are there.
    socket->peek(reinterpret_cast<char*>(prefix), kPrefixBytes);
    const uint32_t cbData = qFromLittleEndian<quint32>(prefix);
    if (cbData > kMaxCopyDataBytes) {
      socket->abort();
      return;
    }
    if (socket->bytesAvailable() < kPrefixBytes + static_cast<qint64>(cbData)) return;
    socket->skip(kPrefixBytes);
    const QByteArray data = socket->read(static_cast<qint64>(cbData));
    // The handler may process events; the socket stays ours until it disconnects.
    const QPointer<QLocalSocket> guard(socket);
    FHandler(data);
    // Handling may have deleted the socket; then no answer is written.
    if (guard.isNull()) return;
    socket->write(LittleEndian32(0));
  }
}
