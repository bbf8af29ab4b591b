// The converter's window on a real X server (Xvfb, started here on a free display, with a
// window manager, openbox, drawing the frames) with real input through the XTEST extension:
// a click made right after a file was chosen in the Open dialog, while the job renders, must
// reach its target, another window or the window manager's close box.
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Main.h"

namespace {

constexpr int kJobTimeoutMs = 120000;
constexpr int kInputTimeoutMs = 10000;
constexpr int kExposeTimeoutMs = 30000;  // a hang guard: the X server shares the machine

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

// A window manager on that server, so that windows get frames with a close box. Its own
// settings folder keeps a user's configuration out.
class TWindowManager {
 public:
  ~TWindowManager() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(10000)) FProcess.kill();
    FProcess.waitForFinished();
  }

  bool Start(const QString& display) {
    if (!FSettings.isValid()) return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), FSettings.path());
    FProcess.setProcessEnvironment(environment);
    FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    return FProcess.waitForStarted() && WaitUntilManaging(display);
  }

 private:
  // Openbox takes a moment to take over the screen, and a window mapped before then is
  // adopted late and may never be reported exposed. An EWMH window manager announces itself
  // on the root window once it manages the screen.
  bool WaitUntilManaging(const QString& display) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.toUtf8().constData(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) return false;
    static constexpr char kName[] = "_NET_SUPPORTING_WM_CHECK";
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
        xcb_intern_atom_reply(connection.get(),
                              xcb_intern_atom(connection.get(), 0, sizeof kName - 1, kName),
                              nullptr),
        &free);
    if (!atom) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
    for (int i = 0; i < 600 && FProcess.state() == QProcess::Running; ++i) {
      const std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> property(
          xcb_get_property_reply(
              connection.get(),
              xcb_get_property(connection.get(), 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
              nullptr),
          &free);
      if (property && xcb_get_property_value_length(property.get()) > 0) return true;
      FProcess.waitForFinished(50);  // a short pause while the window manager comes up
    }
    return false;
  }

  QTemporaryDir FSettings;
  QProcess FProcess;
};

// Input as a user makes it: XTEST fake input, which the X server handles like the device's
// own (grabs, implicit grabs and all). The request is sent raw, so no client library beyond
// libxcb is needed.
class TXTestInput {
 public:
  TXTestInput() : FConnection(xcb_connect(nullptr, nullptr)) {}
  ~TXTestInput() { xcb_disconnect(FConnection); }

  bool Usable() {
    if (xcb_connection_has_error(FConnection) != 0) return false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(FConnection, &FExtension);
    return extension != nullptr && extension->present != 0;
  }

  void MoveTo(const QPoint& global) { Send(XCB_MOTION_NOTIFY, 0, global); }
  // Whether a click at the point would land in the top-level window (with its frame, if the
  // window manager has framed it) that holds the window: true once the server and the window
  // manager have both taken away whatever covered it (a dialog's frame goes only when the
  // window manager has handled the dialog's unmapping). Moves the pointer there.
  bool Uncovered(const QPoint& global, xcb_window_t window) {
    MoveTo(global);
    const xcb_window_t root = Root();
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> pointer(
        xcb_query_pointer_reply(FConnection, xcb_query_pointer(FConnection, root), nullptr), &free);
    if (!pointer || pointer->child == XCB_NONE) return false;
    // The window's ancestor just below the root.
    for (int depth = 0; depth < 16; ++depth) {
      std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
          xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, window), nullptr), &free);
      if (!tree) return false;
      if (tree->parent == root) return window == pointer->child;
      window = tree->parent;
    }
    return false;
  }
  void Click(const QPoint& global, int times = 1) {
    MoveTo(global);
    for (int i = 0; i < times; ++i) {
      Send(XCB_BUTTON_PRESS, 1, global);
      Send(XCB_BUTTON_RELEASE, 1, global);
    }
  }
  // The key that produces the key symbol (e.g. 0xff0d, Return); false when none does.
  bool PressKey(uint32_t keySymbol) {
    const xcb_setup_t* setup = xcb_get_setup(FConnection);
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> mapping(
        xcb_get_keyboard_mapping_reply(
            FConnection, xcb_get_keyboard_mapping(FConnection, setup->min_keycode, count), nullptr),
        &free);
    if (!mapping || mapping->keysyms_per_keycode == 0) return false;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    for (int i = 0; i < length; ++i) {
      if (symbols[i] != keySymbol) continue;
      const auto key = static_cast<uint8_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
      const QPoint unused;
      Send(XCB_KEY_PRESS, key, unused);
      Send(XCB_KEY_RELEASE, key, unused);
      return true;
    }
    return false;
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
    request.Root = Root();
    request.RootX = static_cast<int16_t>(global.x());
    request.RootY = static_cast<int16_t>(global.y());
    static const xcb_protocol_request_t kRequest = {1, &FExtension, 2, 1};
    iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    xcb_send_request(FConnection, 0, parts + 2, &kRequest);
    xcb_aux_sync();
  }

  xcb_window_t Root() { return xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root; }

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
  TClickAfterDialogTest(QString skipReason, bool windowManager)
      : FSkipReason(std::move(skipReason)), FWindowManager(windowManager) {}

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
  // The window manager's close box: at the right end of the title bar.
  static QPoint CloseBox(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const int titleHeight = window->geometry().top() - frame.top();
    return {frame.right() - titleHeight / 2, frame.top() + titleHeight / 2};
  }

  QString FSkipReason;
  bool FWindowManager = false;
  QTemporaryDir FScratch;
  std::unique_ptr<TXTestInput> FInput;
  std::unique_ptr<TMainFm> FWindow;
  std::unique_ptr<QPushButton> FProbe;  // another window, beside the converter's
  int FProbeClicks = 0;
  int FCases = 0;  // numbers each case's folder
};

void TClickAfterDialogTest::initTestCase() {
  if (!FSkipReason.isEmpty()) QSKIP(qPrintable(FSkipReason));
  QVERIFY(FScratch.isValid());
  const QString temp = FScratch.filePath(QStringLiteral("tmp"));
  QVERIFY(QDir().mkpath(temp));
  qputenv("TMPDIR", QFile::encodeName(temp));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(temp));
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvan-test-bus");
  FInput = std::make_unique<TXTestInput>();
  QVERIFY2(FInput->Usable(), "the X server offers no XTEST extension");
  QVERIFY2(FWindowManager, "openbox could not be started (Debian package openbox)");
  QVERIFY(QFileInfo::exists(Fixture("multipage.pdf")));
}

void TClickAfterDialogTest::init() {
  FProbeClicks = 0;
  FWindow = std::make_unique<TMainFm>();
  // The recogniser is never reached in time to matter; a missing one keeps the test quiet.
  FWindow->SetRecogniserPath(QStringLiteral(ZELVAN_RECORD_ARGS));
  FWindow->move(20, 20);
  FWindow->show();
  QVERIFY(QTest::qWaitForWindowExposed(FWindow.get(), kExposeTimeoutMs));
  QTRY_VERIFY2_WITH_TIMEOUT(FWindow->frameGeometry().top() < FWindow->geometry().top(),
                            "the window manager framed no window", kInputTimeoutMs);
  FProbe = std::make_unique<QPushButton>(QStringLiteral("Probe"));
  FProbe->setGeometry(600, 500, 200, 100);
  connect(FProbe.get(), &QPushButton::clicked, this, [this] { ++FProbeClicks; });
  FProbe->show();
  QVERIFY(QTest::qWaitForWindowExposed(FProbe.get(), kExposeTimeoutMs));
}

void TClickAfterDialogTest::cleanup() {
  // A dialog left open by a failed case would block every later one.
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  if (FWindow)
    QTRY_VERIFY_WITH_TIMEOUT(FWindow->OmniEventMonitor->MonitoredCount() == 0, kJobTimeoutMs);
  FWindow.reset();
  FProbe.reset();
}

void TClickAfterDialogTest::ClickRightAfterChoosingIsDelivered_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<bool>("closeBox");  // the click: the window's close box, or another window
  QTest::newRow("name typed, Enter") << "enter" << false;
  QTest::newRow("Open button clicked") << "button" << false;
  QTest::newRow("file double-clicked") << "double" << false;
  // Enter goes to the open completion list first (it holds the keyboard).
  QTest::newRow("name typed, Enter in the completion list, close box") << "completion" << true;
}

void TClickAfterDialogTest::ClickRightAfterChoosingIsDelivered() {
  QFETCH(QString, how);
  QFETCH(bool, closeBox);
  // A folder of its own for each case: a file replaced in a folder the dialog already lists
  // comes back into its list late, and could move under the pointer.
  const QDir folder(FScratch.filePath(QStringLiteral("case-%1").arg(++FCases)));
  QVERIFY(folder.mkpath(QStringLiteral(".")));
  const QString source = folder.filePath(QStringLiteral("multipage.pdf"));
  QVERIFY(QFile::copy(Fixture("multipage.pdf"), source));

  // The user's part in the dialog, once it is up: the file's name, then Enter or "Open".
  bool chosen = false;
  bool stuck = false;
  bool probeClicked = false;
  QTimer answer;
  answer.setInterval(50);
  connect(&answer, &QTimer::timeout, this, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || chosen || !dialog->isVisible()) return;
    chosen = true;
    // A choice the dialog does not take must fail the case, not leave the dialog waiting.
    QTimer::singleShot(kInputTimeoutMs, &answer, [dialog = QPointer<QFileDialog>(dialog), &stuck] {
      if (dialog == nullptr || !dialog->isVisible()) return;
      stuck = true;
      dialog->reject();
    });
    // Clicks go where the window manager has put the dialog.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isActiveWindow(), kInputTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->frameGeometry().top() < dialog->geometry().top(),
                             kInputTimeoutMs);
    dialog->setDirectory(folder.path());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name != nullptr);
    if (how == QStringLiteral("double")) {
      // The list or the detail view, whichever the dialog shows.
      QAbstractItemView* list = nullptr;
      for (const QString& view : {QStringLiteral("listView"), QStringLiteral("treeView")}) {
        auto* candidate = dialog->findChild<QAbstractItemView*>(view);
        if (candidate != nullptr && candidate->isVisible()) list = candidate;
      }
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
      // The second click once the first has been taken (the item is the current one): sent
      // at once, it is at times lost on its way through the window manager's button grab.
      const QPoint at = list->viewport()->mapToGlobal(cell.center());
      FInput->Click(at);
      QTRY_VERIFY_WITH_TIMEOUT(list->currentIndex() == item, kInputTimeoutMs);
      FInput->Click(at);
      return;
    }
    if (how == QStringLiteral("completion")) {
      // The last letter typed opens the completion list, which then takes the keys.
      name->setText(QStringLiteral("multipage.pd"));
      QTest::keyClicks(name, QStringLiteral("f"));
      QTRY_VERIFY_WITH_TIMEOUT(name->completer()->popup()->isVisible(), kInputTimeoutMs);
      QVERIFY(FInput->PressKey(0xff0d));  // Return
      return;
    }
    // Set as a whole: no completion list comes up to take the Open button's click.
    name->setText(QStringLiteral("multipage.pdf"));
    if (how == QStringLiteral("enter")) {
      QTest::keyClick(name, Qt::Key_Return);
    } else {
      QPushButton* open = nullptr;
      for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text().remove(u'&') == QStringLiteral("Open")) open = button;
      QVERIFY(open != nullptr);
      FInput->Click(Centre(open));
    }
  });
  // Right after the dialog has closed: a real click on the other window or the close box, as
  // soon as the dialog no longer covers it on the screen (the dialog's frame may lie over the
  // close box until the window manager has taken it away).
  QTimer probe;
  probe.setInterval(20);
  connect(&probe, &QTimer::timeout, this, [&] {
    if (!chosen || probeClicked || QApplication::activeModalWidget() != nullptr) return;
    const QPoint target = closeBox ? CloseBox(FWindow.get()) : Centre(FProbe.get());
    QWidget* const owner = closeBox ? static_cast<QWidget*>(FWindow.get()) : FProbe.get();
    if (!FInput->Uncovered(target, static_cast<xcb_window_t>(owner->winId()))) return;
    probeClicked = true;
    FInput->Click(target);
  });
  answer.start();
  probe.start();
  FInput->Click(Centre(FWindow->GoButton));

  QTRY_VERIFY_WITH_TIMEOUT(probeClicked || stuck, 2 * kInputTimeoutMs);
  QVERIFY2(!stuck, "the dialog did not take the choice");
  QVERIFY(probeClicked);
  // The job was under way when the click came, and the click arrived.
  if (closeBox)
    QTRY_VERIFY_WITH_TIMEOUT(!FWindow->isVisible(), kInputTimeoutMs);
  else
    QTRY_COMPARE_WITH_TIMEOUT(FProbeClicks, 1, kInputTimeoutMs);
  // The line naming the source comes from the job's worker, which may be behind the click.
  QTRY_VERIFY_WITH_TIMEOUT(FWindow->cxListBox->count() > 2, kJobTimeoutMs);
  QVERIFY(FWindow->cxListBox->item(2)->text().endsWith(QStringLiteral(": ") + source));
  answer.stop();
  probe.stop();
}

int main(int argc, char** argv) {
  // The display must exist before the application connects to it.
  TXvfb server;
  TWindowManager windowManager;
  QString skipReason;
  bool framed = false;
  if (server.Start(&skipReason)) {
    framed = windowManager.Start(server.Display);
    qputenv("DISPLAY", server.Display.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
  } else {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  // A window closed through its close box must not end the test.
  QApplication::setQuitOnLastWindowClosed(false);
  ApplyConverterLook();
  TClickAfterDialogTest test(skipReason, framed);
  return QTest::qExec(&test, argc, argv);
}

#include "ClickAfterDialogTest.moc"
