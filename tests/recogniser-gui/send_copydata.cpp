// Sends one line-form request to a recogniser's request socket, as a WM_COPYDATA sender
// would, and waits until the recogniser has handled it.
//   send_copydata <server name> <text> [cbData]
// cbData defaults to the text's UTF-16 size with its terminating zero. Exit status 0 once
// the recogniser has answered, 1 otherwise.
#include <QCoreApplication>
#include <QStringList>

#include "CopyDataMessage.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 3) return 2;
  const QByteArray bytes = CopyDataBytes(arguments.at(2));
  bool valid = true;
  const uint32_t cbData =
      arguments.size() > 3 ? arguments.at(3).toUInt(&valid) : static_cast<uint32_t>(bytes.size());
  if (!valid) return 2;
  return SendCopyData(arguments.at(1), FrameCopyData(bytes, cbData), 30000) ? 0 : 1;
}
