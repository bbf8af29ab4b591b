/*
 * Runs each task body on its own std::thread and carries what it sends to a TOmniEventMonitor on
 * the UI thread. A Core holds the state shared by the control, the worker and the monitor, and its
 * Lock guards the monitor pointer, the pending queue, Finished and Fatal. Send appends to Pending
 * and posts one DeliverNextMessage per message. When the body returns, Execute records any
 * exception, sets Finished and posts DeliverEnd, which drains Pending, joins the thread and drops
 * the monitor's reference before OnTaskTerminated. MonitorWith and SetParameter belong before Run,
 * since the body may read parameters and send as soon as Run starts the thread.
 */
#include "OmniTask.h"

#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

// ---- TOmniValue ----------------------------------------------------------------

QString TOmniValue::AsString() const {
  if (const auto* text = std::get_if<QString>(&FValue)) return *text;
  if (const auto* number = std::get_if<int32_t>(&FValue)) return QString::number(*number);
  if (const auto* flag = std::get_if<bool>(&FValue))
    return *flag ? QStringLiteral("True") : QStringLiteral("False");
  // A value made by the default constructor holds std::monostate and reads as empty text; likewise
  // as 0 and false below.
  return {};
}

int32_t TOmniValue::AsInteger() const {
  if (const auto* number = std::get_if<int32_t>(&FValue)) return *number;
  if (const auto* flag = std::get_if<bool>(&FValue)) return *flag ? 1 : 0;
  // QString::toInt yields 0 when the text is not a whole decimal number, so "12abc" reads as 0.
  if (const auto* text = std::get_if<QString>(&FValue)) return text->toInt();
  return 0;
}

bool TOmniValue::AsBoolean() const {
  if (const auto* flag = std::get_if<bool>(&FValue)) return *flag;
  if (const auto* number = std::get_if<int32_t>(&FValue)) return *number != 0;
  // Only the word true in any letter case counts: "TRUE" reads as true, "1" or "yes" as false.
  if (const auto* text = std::get_if<QString>(&FValue))
    return text->compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
  return false;
}

// ---- the state shared by control, worker thread and monitor ---------------------

struct TOmniTaskControl::Core final : IOmniTask {
  QString TaskName;
  TOmniTaskBody Body;
  TTaskParameters Parameters;  // fixed once the task runs

  mutable std::mutex Lock;
  std::condition_variable Ended;
  TOmniEventMonitor* Monitor = nullptr;  // guarded by Lock; cleared when the monitor goes
  std::deque<TOmniMessage> Pending;      // guarded by Lock
  bool Started = false;
  bool Finished = false;  // guarded by Lock
  QString Fatal;          // guarded by Lock
  std::atomic<bool> TerminateRequested{false};
  std::thread Worker;

  QString Name() const override { return TaskName; }

  QString ParamByName(const QString& name) const override { return Parameters.Value(name); }

  void Send(uint16_t msgID, const TOmniValue& value) override {
    std::lock_guard guard(Lock);
    // Without a monitor, or once the monitor's destructor has cleared it, the message is dropped
    // rather than kept for later.
    if (Monitor == nullptr) return;
    Pending.push_back({msgID, value});
    // One queued call per message keeps delivery in the order sent.
    TOmniEventMonitor* monitor = Monitor;
    QMetaObject::invokeMethod(
        monitor, [monitor, self = this] { monitor->DeliverNextMessage(self); },
        Qt::QueuedConnection);
  }

  bool Terminated() const override { return TerminateRequested.load(); }

  // Runs on the worker thread; the exception is caught because one escaping a std::thread function
  // would call std::terminate, and its text becomes Fatal for FatalException.
  void Execute() {
    try {
      Body(*this);
    } catch (const std::exception& error) {
      std::lock_guard guard(Lock);
      Fatal = QString::fromStdString(error.what());
    } catch (...) {
      std::lock_guard guard(Lock);
      Fatal = QStringLiteral("unknown exception");
    }
    // Finished is set and Ended notified under the same Lock that WaitFor waits with, so a waiter
    // cannot miss the change; DeliverEnd is posted after every Send of the body, so it is queued
    // behind their calls.
    std::lock_guard guard(Lock);
    Finished = true;
    Ended.notify_all();
    if (Monitor != nullptr) {
      TOmniEventMonitor* monitor = Monitor;
      QMetaObject::invokeMethod(
          monitor, [monitor, self = this] { monitor->DeliverEnd(self); }, Qt::QueuedConnection);
    }
  }

  // std::thread::join on its own thread throws, so a call made on the worker returns without
  // waiting.
  void Join() {
    if (Worker.joinable() && Worker.get_id() != std::this_thread::get_id()) Worker.join();
  }
};

// ---- TOmniTaskControl --------------------------------------------------------------

IOmniTaskControl CreateTask(TOmniTaskBody body, const QString& name) {
  // make_shared is required: the control's methods call shared_from_this, which needs an owning
  // shared_ptr.
  return std::make_shared<TOmniTaskControl>(std::move(body), name);
}

TOmniTaskControl::TOmniTaskControl(TOmniTaskBody body, const QString& name)
    : FCore(std::make_shared<Core>()) {
  FCore->TaskName = name;
  FCore->Body = std::move(body);
}

// The flag is raised first so a body that polls Terminated can return, and then the join waits for
// it.
TOmniTaskControl::~TOmniTaskControl() {
  FCore->TerminateRequested = true;
  FCore->Join();
}

// Monitor is set under Lock because Send reads it on the worker; Attach gives the monitor its own
// reference, keeping the control alive until DeliverEnd.
IOmniTaskControl TOmniTaskControl::MonitorWith(TOmniEventMonitor& monitor) {
  {
    std::lock_guard guard(FCore->Lock);
    FCore->Monitor = &monitor;
  }
  monitor.Attach(shared_from_this());
  return shared_from_this();
}

// Parameters has no lock and the body reads it on the worker, so it is to be set only before Run.
IOmniTaskControl TOmniTaskControl::SetParameter(const QString& name, const QString& value) {
  FCore->Parameters.Set(name, value);
  return shared_from_this();
}

IOmniTaskControl TOmniTaskControl::Run() {
  // A second Run finds Started set and does nothing; a finished task is not started again.
  if (!FCore->Started) {
    FCore->Started = true;
    FCore->Worker = std::thread([core = FCore.get()] { core->Execute(); });
  }
  return shared_from_this();
}

// Joining before clearing means the body can no longer Send, so nothing is queued after the clear,
// and the calls already posted find Pending empty.
void TOmniTaskControl::Terminate() {
  FCore->TerminateRequested = true;
  FCore->Join();
  std::lock_guard guard(FCore->Lock);
  FCore->Pending.clear();
}

bool TOmniTaskControl::WaitFor(int milliseconds) {
  std::unique_lock guard(FCore->Lock);
  // A task that was never run counts as ended, so the wait returns true at once.
  if (!FCore->Started) return true;
  if (milliseconds < 0) {
    FCore->Ended.wait(guard, [this] { return FCore->Finished; });
    return true;
  }
  // With a predicate, wait_for returns false only when the time ran out with Finished still false;
  // 0 ms checks once without waiting.
  return FCore->Ended.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return FCore->Finished; });
}

QString TOmniTaskControl::Name() const { return FCore->TaskName; }

bool TOmniTaskControl::Running() const {
  std::lock_guard guard(FCore->Lock);
  return FCore->Started && !FCore->Finished;
}

QString TOmniTaskControl::FatalException() const {
  std::lock_guard guard(FCore->Lock);
  return FCore->Fatal;
}

// ---- TOmniEventMonitor ---------------------------------------------------------------

TOmniEventMonitor::TOmniEventMonitor(QObject* parent) : QObject(parent) {}

TOmniEventMonitor::~TOmniEventMonitor() {
  // Stop every worker from posting to us before we go, then let the tasks end.
  for (const auto& task : FTasks) {
    std::lock_guard guard(task->FCore->Lock);
    task->FCore->Monitor = nullptr;
    task->FCore->Pending.clear();
  }
  // Each Terminate waits for its body without limit, so the destructor blocks until every
  // monitored body has returned.
  for (const auto& task : FTasks) task->Terminate();
}

void TOmniEventMonitor::Attach(const IOmniTaskControl& task) {
  if (std::find(FTasks.begin(), FTasks.end(), task) == FTasks.end()) FTasks.push_back(task);
}

// Compares raw Core pointers; nullptr once the task's end was delivered and it left FTasks, so a
// queued call arriving later does nothing.
IOmniTaskControl TOmniEventMonitor::Find(TOmniTaskControl::Core* core) const {
  for (const auto& task : FTasks)
    if (task->FCore.get() == core) return task;
  return nullptr;
}

void TOmniEventMonitor::DeliverNextMessage(TOmniTaskControl::Core* core) {
  const IOmniTaskControl task = Find(core);
  if (!task) return;
  TOmniMessage message;
  {
    std::lock_guard guard(core->Lock);
    if (core->Pending.empty()) return;  // discarded by Terminate
    message = std::move(core->Pending.front());
    core->Pending.pop_front();
  }
  // The handler runs after Lock is released, so it may call the control's methods that take the
  // same non-recursive mutex.
  if (OnTaskMessage) OnTaskMessage(task, message);
}

void TOmniEventMonitor::DeliverEnd(TOmniTaskControl::Core* core) {
  const IOmniTaskControl task = Find(core);
  if (!task) return;
  // The end comes after every message: deliver what a nested handler has not taken yet.
  for (;;) {
    TOmniMessage message;
    {
      std::lock_guard guard(core->Lock);
      if (core->Pending.empty()) break;
      message = std::move(core->Pending.front());
      core->Pending.pop_front();
    }
    if (OnTaskMessage) OnTaskMessage(task, message);
  }
  // Execute posted this call as its last step, so the join only waits for the thread to finish
  // unwinding.
  core->Join();
  // Removed before OnTaskTerminated so MonitoredCount no longer counts it; the local task keeps
  // the control alive through the handler.
  FTasks.erase(std::remove(FTasks.begin(), FTasks.end(), task), FTasks.end());
  if (OnTaskTerminated) OnTaskTerminated(task);
}
