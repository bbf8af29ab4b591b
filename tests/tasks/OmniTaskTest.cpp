// The worker-task layer under a real Qt event loop.
#include "OmniTask.h"

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// One delivered message or end notice, with the name of the task it came from.
struct TRecord {
  QString Task;
  uint16_t Id;
  TOmniValue Value;
};

// Monitor plus what it delivered, in delivery order; "end" entries mark the end notices.
class TRecorder {
 public:
  // Both handlers append to one log, so the log keeps the order between messages and end notices.
  // End notices get id 0xFFFF and the value "end".
  TRecorder() {
    Monitor.OnTaskMessage = [this](const IOmniTaskControl& task, const TOmniMessage& msg) {
      Log.push_back({task->Name(), msg.MsgID, msg.MsgData});
    };
    Monitor.OnTaskTerminated = [this](const IOmniTaskControl& task) {
      Log.push_back({task->Name(), 0xFFFF, QStringLiteral("end")});
      ++Ended;
    };
  }
  TOmniEventMonitor Monitor;
  std::vector<TRecord> Log;
  int Ended = 0;
};

// The id that TRecorder gives end notices.
constexpr uint16_t kEnd = 0xFFFF;

}  // namespace

// Registers TOmniValue as a metatype so it can be a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(TOmniValue)

class OmniTaskTest : public QObject {
  Q_OBJECT
 private slots:
  void valueConversions_data();
  void valueConversions();
  void messagesArriveInOrderThenTheEnd();
  void parametersMatchInAnyCase();
  void terminateWaitsAndDiscardsPendingMessages();
  void replacedHandleDoesNotEndTheOlderTask();
  void raisingBodyEndsTheTaskWithoutMessage();
  void droppingTheLastHandleStopsARunningTask();
  void waitForTimesOutWhileRunning();
};

// Each row gives a value and its expected string, integer and boolean readings. For example, text
// "12" reads as 12 but false, -7 reads as true, and an empty value reads as "", 0 and false.
void OmniTaskTest::valueConversions_data() {
  QTest::addColumn<TOmniValue>("value");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("number");
  QTest::addColumn<bool>("flag");
  QTest::newRow("text") << TOmniValue(QStringLiteral("12")) << "12" << 12 << false;
  QTest::newRow("integer") << TOmniValue(int32_t{-7}) << "-7" << -7 << true;
  QTest::newRow("true") << TOmniValue(true) << "True" << 1 << true;
  QTest::newRow("false") << TOmniValue(false) << "False" << 0 << false;
  QTest::newRow("empty") << TOmniValue() << "" << 0 << false;
}

void OmniTaskTest::valueConversions() {
  QFETCH(TOmniValue, value);
  QFETCH(QString, text);
  QFETCH(int, number);
  QFETCH(bool, flag);
  QCOMPARE(value.AsString(), text);
  QCOMPARE(value.AsInteger(), number);
  QCOMPARE(value.AsBoolean(), flag);
}

// 5000 messages from a worker thread test the ordering under load.
void OmniTaskTest::messagesArriveInOrderThenTheEnd() {
  TRecorder recorder;
  constexpr int kCount = 5000;
  IOmniTaskControl task = CreateTask(
      [](IOmniTask& self) {
        self.Send(1, QStringLiteral("start"));
        for (int32_t i = 0; i < kCount; ++i) self.Send(3, i);
        self.Send(0, true);
      },
      QStringLiteral("Order"));
  task->MonitorWith(recorder.Monitor)->Run();
  QVERIFY(QTest::qWaitFor([&] { return recorder.Ended == 1; }, 20000));

  // The log holds "start", then 5000 numbers, then true, then the end notice: 5003 entries.
  QCOMPARE(recorder.Log.size(), std::size_t{kCount + 3});
  QCOMPARE(recorder.Log.front().Value.AsString(), QStringLiteral("start"));
  for (int i = 0; i < kCount; ++i) {
    QCOMPARE(recorder.Log[std::size_t(i) + 1].Id, uint16_t{3});
    QCOMPARE(recorder.Log[std::size_t(i) + 1].Value.AsInteger(), i);
  }
  QCOMPARE(recorder.Log[kCount + 1].Value, TOmniValue(true));
  QCOMPARE(recorder.Log.back().Id, kEnd);
  // Once its end notice is delivered, a task is no longer counted by the monitor.
  QCOMPARE(recorder.Monitor.MonitoredCount(), std::size_t{0});
  QVERIFY(!task->Running());
}

// Parameter names match regardless of case. "SOURCE" finds "Source", and "NEWFILENAME" replaces
// "newFileName", so the last value set wins. An unknown name gives an empty value. With four
// messages and the end notice, the log holds five entries.
void OmniTaskTest::parametersMatchInAnyCase() {
  TRecorder recorder;
  QString value = QStringLiteral("/tmp/a.tif");
  IOmniTaskControl task = CreateTask(
      [](IOmniTask& self) {
        self.Send(1, self.ParamByName(QStringLiteral("SOURCE")));
        self.Send(1, self.ParamByName(QStringLiteral("newfilename")));
        self.Send(1, self.ParamByName(QStringLiteral("missing")));
        self.Send(1, self.Name());
      },
      QStringLiteral("PDF2Tiff"));
  task->MonitorWith(recorder.Monitor)
      ->SetParameter(QStringLiteral("Source"), value)
      ->SetParameter(QStringLiteral("newFileName"), QStringLiteral("first"))
      ->SetParameter(QStringLiteral("NEWFILENAME"), QStringLiteral("/tmp/a_OCR.pdf"))
      ->Run();
  value = QStringLiteral("changed after setting");  // values are copies
  QVERIFY(QTest::qWaitFor([&] { return recorder.Ended == 1; }, 10000));
  QCOMPARE(recorder.Log.size(), std::size_t{5});
  QCOMPARE(recorder.Log[0].Value.AsString(), QStringLiteral("/tmp/a.tif"));
  QCOMPARE(recorder.Log[1].Value.AsString(), QStringLiteral("/tmp/a_OCR.pdf"));
  QCOMPARE(recorder.Log[2].Value.AsString(), QString());
  QCOMPARE(recorder.Log[3].Value.AsString(), QStringLiteral("PDF2Tiff"));
}

// Messages that the body sends after it has seen termination are discarded. Only the first message
// and the end notice reach the log.
void OmniTaskTest::terminateWaitsAndDiscardsPendingMessages() {
  TRecorder recorder;
  std::atomic<bool> sawTerminate{false};
  IOmniTaskControl task = CreateTask(
      [&](IOmniTask& self) {
        self.Send(3, true);
        while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawTerminate = true;
        self.Send(1, QStringLiteral("Anwender Abbruch"));  // sent on the way out: never shown
        self.Send(3, false);
      },
      QStringLiteral("Tiff2PDFOCR"));
  task->MonitorWith(recorder.Monitor)->Run();
  // Waiting for the first message ensures that the body is inside its polling loop before
  // Terminate is called.
  QVERIFY(QTest::qWaitFor([&] { return !recorder.Log.empty(); }, 10000));

  task->Terminate();  // blocks until the body has returned
  QVERIFY(sawTerminate);
  QVERIFY(!task->Running());
  // WaitFor after termination returns true immediately, because the body has already returned.
  QVERIFY(task->WaitFor(60000));
  QVERIFY(QTest::qWaitFor([&] { return recorder.Ended == 1; }, 10000));
  QCOMPARE(recorder.Log.size(), std::size_t{2});
  QCOMPARE(recorder.Log[0].Value, TOmniValue(true));
  QCOMPARE(recorder.Log[1].Id, kEnd);
}

// Reassigning the handle drops the first task's handle while that task still runs. Both tasks keep
// running under the same monitor and end normally.
void OmniTaskTest::replacedHandleDoesNotEndTheOlderTask() {
  TRecorder recorder;
  std::atomic<bool> release{false};
  auto body = [&](IOmniTask& self) {
    self.Send(4, self.Name());
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self.Send(3, 100);
  };
  IOmniTaskControl scanTask = CreateTask(body, QStringLiteral("first"))->MonitorWith(recorder.Monitor)->Run();
  QVERIFY(QTest::qWaitFor([&] { return recorder.Log.size() == 1; }, 10000));
  // A new job replaces the handle while the first still runs.
  scanTask = CreateTask(body, QStringLiteral("second"))->MonitorWith(recorder.Monitor)->Run();
  QVERIFY(QTest::qWaitFor([&] { return recorder.Log.size() == 2; }, 10000));
  QCOMPARE(recorder.Monitor.MonitoredCount(), std::size_t{2});
  release = true;
  QVERIFY(QTest::qWaitFor([&] { return recorder.Ended == 2; }, 10000));
  // The last handle is dropped only after both tasks have ended.
  scanTask.reset();

  // Both ran to the end: each sent its last message before its own end notice.
  for (const QString& name : {QStringLiteral("first"), QStringLiteral("second")}) {
    std::vector<uint16_t> ids;
    for (const auto& record : recorder.Log)
      if (record.Task == name) ids.push_back(record.Id);
    QCOMPARE(ids, (std::vector<uint16_t>{4, 3, kEnd}));
  }
}

// An exception in the body ends the task. The message sent before it still arrives, then the end
// notice, and FatalException holds the exception's what() text.
void OmniTaskTest::raisingBodyEndsTheTaskWithoutMessage() {
  TRecorder recorder;
  IOmniTaskControl task = CreateTask(
      [](IOmniTask& self) {
        self.Send(1, QStringLiteral("before"));
        throw std::runtime_error("boom");
      },
      QStringLiteral("Raises"));
  task->MonitorWith(recorder.Monitor)->Run();
  QVERIFY(QTest::qWaitFor([&] { return recorder.Ended == 1; }, 10000));
  QCOMPARE(recorder.Log.size(), std::size_t{2});
  QCOMPARE(recorder.Log[0].Value.AsString(), QStringLiteral("before"));
  QCOMPARE(task->FatalException(), QStringLiteral("boom"));
}

// Dropping the only handle at the end of the block terminates the task and waits for its body,
// which is why stopped is already true right after the block.
void OmniTaskTest::droppingTheLastHandleStopsARunningTask() {
  std::atomic<bool> stopped{false};
  {
    IOmniTaskControl task = CreateTask(
        [&](IOmniTask& self) {
          while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stopped = true;
        },
        QStringLiteral("Unmonitored"));
    task->Run();
  }
  QVERIFY(stopped);
  {
    // A monitor that goes away first takes its tasks with it.
    auto recorder = std::make_unique<TRecorder>();
    stopped = false;
    CreateTask(
        [&](IOmniTask& self) {
          while (!self.Terminated()) self.Send(3, 1);
          stopped = true;
        },
        QStringLiteral("Chatty"))
        ->MonitorWith(recorder->Monitor)
        ->Run();
    // Lets the chatty task flood the monitor with messages for about 20 ms.
    QTest::qWait(20);
    // Destroying the monitor stops its task before reset returns.
    recorder.reset();
    QVERIFY(stopped);
  }
  QCoreApplication::processEvents();  // stale deliveries must find nothing to touch
}

// WaitFor on a task that has not started returns true. On a running task, a 20 ms wait times out
// and returns false, while -1 waits without a limit.
void OmniTaskTest::waitForTimesOutWhileRunning() {
  std::atomic<bool> release{false};
  IOmniTaskControl task = CreateTask(
      [&](IOmniTask&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      QStringLiteral("Slow"));
  QVERIFY(task->WaitFor(0));  // not started: nothing to wait for
  task->Run();
  QVERIFY(!task->WaitFor(20));
  QVERIFY(task->Running());
  release = true;
  QVERIFY(task->WaitFor(-1));
  QVERIFY(!task->Running());
}

QTEST_GUILESS_MAIN(OmniTaskTest)
#include "OmniTaskTest.moc"
