// Worker tasks: one thread per job, named text parameters given before it runs, messages
// (an id and one value) sent to the window, a termination request the body polls, and an
// event monitor that delivers the messages and then the task's end on the UI thread.
//
// Ownership: IOmniTaskControl is a reference-counted handle (std::shared_ptr). The window
// keeps one in its FScanTask field and releases it by clearing the field; a monitor keeps
// its own reference to every task it monitors until that task's end has been delivered.
// Dropping the last reference to a task that still runs asks it to terminate and waits for it.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "TaskParameters.h"

// The one value a task message carries: a text, a 32-bit signed integer or a boolean.
class TOmniValue {
 public:
  TOmniValue() = default;
  TOmniValue(const QString& text) : FValue(text) {}
  TOmniValue(const char16_t* text) : FValue(QString::fromUtf16(text)) {}
  TOmniValue(int32_t number) : FValue(number) {}
  TOmniValue(bool flag) : FValue(flag) {}

  bool IsString() const { return std::holds_alternative<QString>(FValue); }
  bool IsInteger() const { return std::holds_alternative<int32_t>(FValue); }
  bool IsBoolean() const { return std::holds_alternative<bool>(FValue); }

  // Conversions as a reader expects them: a number reads as its decimal text, a text as
  // the number it holds (0 when none), a boolean as 0/1 or "True"/"False".
  QString AsString() const;
  int32_t AsInteger() const;
  bool AsBoolean() const;

  bool operator==(const TOmniValue&) const = default;

 private:
  std::variant<std::monostate, QString, int32_t, bool> FValue;
};

struct TOmniMessage {
  uint16_t MsgID = 0;
  TOmniValue MsgData;
};

// The task as its body sees it. Valid only during the body's call.
class IOmniTask {
 public:
  virtual ~IOmniTask() = default;
  virtual QString Name() const = 0;
  // The parameter's value; names match without regard to letter case; empty when not set.
  virtual QString ParamByName(const QString& name) const = 0;
  // Queues a message for the monitor; never waits for the UI thread.
  virtual void Send(uint16_t msgID, const TOmniValue& value) = 0;
  // True once the UI thread has asked the task to stop.
  virtual bool Terminated() const = 0;
};

using TOmniTaskBody = std::function<void(IOmniTask& task)>;

class TOmniEventMonitor;
class TOmniTaskControl;
using IOmniTaskControl = std::shared_ptr<TOmniTaskControl>;

// Makes a task control for `body` under `name`. Nothing runs until Run().
IOmniTaskControl CreateTask(TOmniTaskBody body, const QString& name);

// Typed convenience for a member function, as a window's task body usually is.
template <class TObject>
IOmniTaskControl CreateTask(TObject* object, void (TObject::*method)(IOmniTask&),
                            const QString& name) {
  return CreateTask([object, method](IOmniTask& task) { (object->*method)(task); }, name);
}

class TOmniTaskControl : public std::enable_shared_from_this<TOmniTaskControl> {
 public:
  struct Core;  // the state shared with the worker thread
  TOmniTaskControl(TOmniTaskBody body, const QString& name);
  ~TOmniTaskControl();
  TOmniTaskControl(const TOmniTaskControl&) = delete;
  TOmniTaskControl& operator=(const TOmniTaskControl&) = delete;

  // Set-up calls, each returning the handle so they chain; only before Run().
  IOmniTaskControl MonitorWith(TOmniEventMonitor& monitor);
  IOmniTaskControl SetParameter(const QString& name, const QString& value);
  IOmniTaskControl Run();

  // Asks the task to stop, waits without limit until its body has returned, and discards
  // every message not yet delivered. The end notice is still delivered afterwards.
  void Terminate();
  // Waits up to `milliseconds` (negative: without limit) for the body to return.
  bool WaitFor(int milliseconds);

  QString Name() const;
  bool Running() const;  // started and not yet returned
  // The text of an exception that escaped the body, empty when none did.
  QString FatalException() const;

 private:
  friend class TOmniEventMonitor;
  std::shared_ptr<Core> FCore;
};

// Lives on the UI thread. Delivers each monitored task's messages to OnTaskMessage in the
// order sent, then its end to OnTaskTerminated. Handlers may process events (nesting).
class TOmniEventMonitor : public QObject {
 public:
  using TMessageHandler = std::function<void(const IOmniTaskControl& task, const TOmniMessage& msg)>;
  using TTerminatedHandler = std::function<void(const IOmniTaskControl& task)>;

  explicit TOmniEventMonitor(QObject* parent = nullptr);
  // Terminates and waits for every task still monitored; their pending messages are dropped.
  ~TOmniEventMonitor() override;

  TMessageHandler OnTaskMessage;
  TTerminatedHandler OnTaskTerminated;

  // Number of tasks whose end has not been delivered yet.
  std::size_t MonitoredCount() const { return FTasks.size(); }

 private:
  friend class TOmniTaskControl;
  void Attach(const IOmniTaskControl& task);
  void DeliverNextMessage(TOmniTaskControl::Core* core);
  void DeliverEnd(TOmniTaskControl::Core* core);
  IOmniTaskControl Find(TOmniTaskControl::Core* core) const;

  std::vector<IOmniTaskControl> FTasks;
};

// The event monitor of a window (or any QObject) whose two handlers are methods of that
// window: a child of it, named "OmniEventMonitor".
template <class TOwner>
TOmniEventMonitor* CreateEventMonitor(TOwner* owner,
                                      void (TOwner::*onMessage)(const IOmniTaskControl&,
                                                                const TOmniMessage&),
                                      void (TOwner::*onTerminated)(const IOmniTaskControl&)) {
  auto* monitor = new TOmniEventMonitor(owner);
  monitor->setObjectName(QStringLiteral("OmniEventMonitor"));
  monitor->OnTaskMessage = [owner, onMessage](const IOmniTaskControl& task,
                                              const TOmniMessage& msg) {
    (owner->*onMessage)(task, msg);
  };
  monitor->OnTaskTerminated = [owner, onTerminated](const IOmniTaskControl& task) {
    (owner->*onTerminated)(task);
  };
  return monitor;
}
