// The converter's window on a real X server (Xvfb, started here on a free display) with
// real pointer input through the XTEST extension: a click made right after a file was
// chosen in the Open dialog, while the job renders, must reach its widget.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <sys/uio.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "Main.h"

namespace {

constexpr int kJobTimeoutMs = 120000;
constexpr int kInputTimeoutMs = 10000;

QString Fixture(const char* name) {
  return QStringLiteral(ZELVAN_FIXTURE_DIR "/") + QString::fromUtf8(name);
}

// An Xvfb of our own on the first free display number from 90 up.
class TXvfb {
 public:
  ~TXvfb() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(10000)) FProcess.kill();
    FProcess.waitForFinished();
  }

  bool Start(QString* problem) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
      *problem = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
      return false;
    }
    for (int number = 90; number < 190; ++number) {
      if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) ||
          QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
        continue;
      FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      FProcess.start(program, {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("1024x768x24"),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      if (!FProcess.waitForStarted()) break;
      const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
      for (int i = 0; i < 200 && FProcess.state() == QProcess::Running; ++i) {
        if (QFileInfo::exists(socket)) {
          Display = QStringLiteral(":%1").arg(number);
          return true;
        }
        FProcess.waitForFinished(50);  // a short pause while the server comes up
      }
      // Lost a race for this number, or the server failed: try the next one.
      FProcess.kill();
      FProcess.waitForFinished();
    }
    *problem = QStringLiteral("Xvfb could not be started");
    return false;
  }

  QString Display;

 private:
  QProcess FProcess;
};

// Pointer input as a user makes it: XTEST fake input, which the X server handles like the
// device's own (grabs, implicit grabs and all). The request is sent raw, so no client
// library beyond libxcb is needed.
class TXTestPointer {
 public:
  TXTestPointer() : FConnection(xcb_connect(nullptr, nullptr)) {}
  ~TXTestPointer() { xcb_disconnect(FConnection); }

  bool Usable() {
    if (xcb_connection_has_error(FConnection) != 0) return false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(FConnection, &FExtension);
    return extension != nullptr && extension->present != 0;
  }

  void MoveTo(const QPoint& global) { Send(XCB_MOTION_NOTIFY, 0, global); }
  void Click(const QPoint& global, int times = 1) {
    MoveTo(global);
    for (int i = 0; i < times; ++i) {
      Send(XCB_BUTTON_PRESS, 1, global);
      Send(XCB_BUTTON_RELEASE, 1, global);
    }
  }

 private:
  // FakeInput (minor opcode 2): type, detail, time, root, root x and y, device.
  struct TFakeInput {
    uint8_t Major = 0;
    uint8_t Minor = 2;
    uint16_t Length = 0;
    uint8_t Type = 0;
    uint8_t Detail = 0;
    uint8_t Pad0[2] = {};
    uint32_t Time = 0;
    uint32_t Root = 0;
    uint8_t Pad1[8] = {};
    int16_t RootX = 0;
    int16_t RootY = 0;
    uint8_t Pad2[7] = {};
    uint8_t DeviceId = 0;
  };
  static_assert(sizeof(TFakeInput) == 36);

  void Send(uint8_t type, uint8_t detail, const QPoint& global) {
    TFakeInput request;
    request.Type = type;
    request.Detail = detail;
    request.Root = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
    request.RootX = static_cast<int16_t>(global.x());
    request.RootY = static_cast<int16_t>(global.y());
    static const xcb_protocol_request_t kRequest = {1, &FExtension, 2, 1};
    iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    xcb_send_request(FConnection, 0, parts + 2, &kRequest);
    xcb_aux_sync();
  }

  void xcb_aux_sync() {
    // A round trip: the server has handled every request before this returns.
    free(xcb_get_input_focus_reply(FConnection, xcb_get_input_focus(FConnection), nullptr));
  }

  xcb_connection_t* FConnection;
  static inline xcb_extension_t FExtension = {"XTEST", 0};
};

}  // namespace

class TClickAfterDialogTest : public QObject {
  Q_OBJECT

 public:
  explicit TClickAfterDialogTest(QString skipReason) : FSkipReason(std::move(skipReason)) {}

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void ClickRightAfterChoosingIsDelivered_data();
  void ClickRightAfterChoosingIsDelivered();

 private:
  QPoint Centre(const QWidget* widget) const {
    return widget->mapToGlobal(widget->rect().center());
  }

  QString FSkipReason;
  QTemporaryDir FScratch;
  std::unique_ptr<TXTestPointer> FPointer;
  std::unique_ptr<TMainFm> FWindow;
  std::unique_ptr<QPushButton> FProbe;  // another window, beside the converter's
  int FProbeClicks = 0;
};

void TClickAfterDialogTest::initTestCase() {
  if (!FSkipReason.isEmpty()) QSKIP(qPrintable(FSkipReason));
  QVERIFY(FScratch.isValid());
  const QString temp = FScratch.filePath(QStringLiteral("tmp"));
  QVERIFY(QDir().mkpath(temp));
  qputenv("TMPDIR", QFile::encodeName(temp));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(temp));
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvan-test-bus");
  FPointer = std::make_unique<TXTestPointer>();
  QVERIFY2(FPointer->Usable(), "the X server offers no XTEST extension");
  QVERIFY(QFileInfo::exists(Fixture("multipage.pdf")));
}

void TClickAfterDialogTest::init() {
  FProbeClicks = 0;
  FWindow = std::make_unique<TMainFm>();
  // The recogniser is never reached in time to matter; a missing one keeps the test quiet.
  FWindow->SetRecogniserPath(QStringLiteral(ZELVAN_RECORD_ARGS));
  FWindow->move(20, 20);
  FWindow->show();
  QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
  FProbe = std::make_unique<QPushButton>(QStringLiteral("Probe"));
  FProbe->setGeometry(600, 500, 200, 100);
  connect(FProbe.get(), &QPushButton::clicked, this, [this] { ++FProbeClicks; });
  FProbe->show();
  QVERIFY(QTest::qWaitForWindowExposed(FProbe.get()));
}

void TClickAfterDialogTest::cleanup() {
  // A dialog left open by a failed case would block every later one.
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  if (FWindow) QTRY_VERIFY_WITH_TIMEOUT(FWindow->OmniEventMonitor->MonitoredCount() == 0, kJobTimeoutMs);
  FWindow.reset();
  FProbe.reset();
}

void TClickAfterDialogTest::ClickRightAfterChoosingIsDelivered_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("name typed, Enter") << "enter";
  QTest::newRow("Open button clicked") << "button";
  QTest::newRow("file double-clicked") << "double";
}

void TClickAfterDialogTest::ClickRightAfterChoosingIsDelivered() {
  QFETCH(QString, how);
  const QString source = FScratch.filePath(QStringLiteral("multipage.pdf"));
  QFile::remove(source);
  QFile::remove(FScratch.filePath(QStringLiteral("multipage_OCR.pdf")));
  QVERIFY(QFile::copy(Fixture("multipage.pdf"), source));

  // The user's part in the dialog, once it is up: the file's name, then Enter or "Open".
  bool chosen = false;
  bool probeClicked = false;
  QTimer answer;
  answer.setInterval(50);
  connect(&answer, &QTimer::timeout, this, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || chosen || !dialog->isVisible()) return;
    chosen = true;
    dialog->setDirectory(FScratch.path());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name != nullptr);
    if (how == QStringLiteral("double")) {
      auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
      QVERIFY(list != nullptr);
      const auto findItem = [list] {
        for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
          const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
          if (index.data().toString() == QStringLiteral("multipage.pdf")) return index;
        }
        return QModelIndex();
      };
      QTRY_VERIFY_WITH_TIMEOUT(findItem().isValid(), kInputTimeoutMs);
      const QModelIndex item = findItem();
      const QRect cell = list->visualRect(item);
      FPointer->Click(list->viewport()->mapToGlobal(cell.center()), 2);
      return;
    }
    QTest::keyClicks(name, QStringLiteral("multipage.pdf"));
    if (how == QStringLiteral("enter")) {
      QTest::keyClick(name, Qt::Key_Return);
    } else {
      QPushButton* open = nullptr;
      for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text().remove(u'&') == QStringLiteral("Open")) open = button;
      QVERIFY(open != nullptr);
      FPointer->Click(Centre(open));
    }
  });
  // Right after the dialog has closed: a real click on the other window.
  QTimer probe;
  probe.setInterval(20);
  connect(&probe, &QTimer::timeout, this, [&] {
    if (!chosen || probeClicked || QApplication::activeModalWidget() != nullptr) return;
    probeClicked = true;
    FPointer->Click(Centre(FProbe.get()));
  });
  answer.start();
  probe.start();
  FPointer->Click(Centre(FWindow->GoButton));

  QTRY_VERIFY_WITH_TIMEOUT(probeClicked, kInputTimeoutMs);
  // The job was under way when the click came, and the click arrived.
  QTRY_COMPARE_WITH_TIMEOUT(FProbeClicks, 1, kInputTimeoutMs);
  QVERIFY(FWindow->cxListBox->count() > 2);
  QVERIFY(FWindow->cxListBox->item(2)->text().endsWith(QStringLiteral(": ") + source));
  answer.stop();
  probe.stop();
}

int main(int argc, char** argv) {
  // The display must exist before the application connects to it.
  TXvfb server;
  QString skipReason;
  if (server.Start(&skipReason)) {
    qputenv("DISPLAY", server.Display.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
  } else {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  ApplyConverterLook();
  TClickAfterDialogTest test(skipReason);
  return QTest::qExec(&test, argc, argv);
}

#include "ClickAfterDialogTest.moc"
