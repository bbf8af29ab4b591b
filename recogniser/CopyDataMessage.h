// The recogniser's second way to take a job request: a line-form request sent to its
// per-process local socket, framed the way a WM_COPYDATA message carries it.
//
// Server name: "fendra-<pid>", <pid> the recogniser's process id in decimal, in the user's
// private runtime folder $XDG_RUNTIME_DIR when that is set and exists; else the bare name,
// which Qt puts into the temporary folder ($TMPDIR, else /tmp). The socket is owner-only.
//
// One message: cbData as a 4-byte little-endian unsigned integer, then cbData bytes: the
// request as UTF-16 (little-endian), its terminating zero included. The receiver answers
// each message, once handled, with the message result: 4 bytes, little-endian, always 0.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

class QLocalServer;
class QLocalSocket;

// The name the recogniser with process id `processId` listens on (a full path in the runtime
// folder, or the bare name); read from this process's environment.
QString CopyDataServerName(qint64 processId);

// The UTF-16 (little-endian) bytes of `text` followed by a zero unit: what lpData holds.
QByteArray CopyDataBytes(const QString& text);

// One framed message: `cbData` as the prefix, then the first cbData bytes of `bytes`
// (zero bytes appended when `bytes` is shorter).
QByteArray FrameCopyData(const QByteArray& bytes, uint32_t cbData);

// The text a message carries: cbData / 2 - 1 units, so the terminating zero is left out;
// the empty text when cbData is below 2.
QString CopyDataText(const QByteArray& data);

// Sends one framed message and waits for its result. Blocking: for a program of its own,
// never the thread that runs the receiving window. False on any failure or timeout.
bool SendCopyData(const QString& serverName, const QByteArray& framed, int timeoutMs);

// Listens on a local socket and hands the data of every complete message (its cbData
// bytes) to the handler on the owner's thread, then answers the sender.
class TCopyDataReceiver : public QObject {
 public:
  using THandler = std::function<void(const QByteArray& data)>;

  // A message whose cbData exceeds this is not read: the connection is dropped.
  static constexpr uint32_t kMaxCopyDataBytes = 1u << 20;

  TCopyDataReceiver(THandler handler, QObject* parent = nullptr);
  ~TCopyDataReceiver() override;

  // Starts listening under `serverName`, owner-only. A socket file left at that name by an
  // ended process of the same id is removed first. False when listening fails.
  bool Listen(const QString& serverName);

 private:
  void AcceptConnections();
  void ReadMessages(QLocalSocket* socket);

  THandler FHandler;
  QLocalServer* FServer = nullptr;
};
